#pragma once
// Wrong tokens per client address, so that guessing costs time: each address may fail a few times at
// once, then once per interval; beyond that its wrong tokens are refused as too many, and answered
// slowly, until it has waited. The right token is checked before this and never refused.
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>

namespace velk {

class FailedAttempts {
  public:
    using Clock = std::chrono::steady_clock;

    explicit FailedAttempts(std::size_t burst = 10, Clock::duration interval = std::chrono::seconds(1),
                            std::size_t max_addresses = 4096);

    // True while `client` has used up its allowance.
    bool limited(const boost::asio::ip::address &client, Clock::time_point now = Clock::now());
    void record(const boost::asio::ip::address &client, Clock::time_point now = Clock::now());
    // The right token from `client`: its failures are over.
    void forget(const boost::asio::ip::address &client);

  private:
    struct Allowance {
        double left;
        Clock::time_point updated;
    };
    double refilled(const Allowance &allowance, Clock::time_point now) const;
    void forget_recovered(Clock::time_point now);

    std::mutex mutex_;
    std::map<boost::asio::ip::address, Allowance> clients_;
    const double burst_;
    const Clock::duration interval_;
    const std::size_t max_addresses_;
};

} // namespace velk
