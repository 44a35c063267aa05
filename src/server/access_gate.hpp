#pragma once
// The gate the HTTP server asks: the access check's verdict as the API's refusal bodies (or the redirect
// that hands a browser its cookie), and the record of every request that may change state.
#include "access/access_check.hpp"
#include "http/request_gate.hpp"

namespace velk {

class AccessGate : public RequestGate {
  public:
    explicit AccessGate(AccessPolicy policy) : check_(std::move(policy)) {}

    std::optional<GateAnswer> admit(const boost::beast::http::request_header<> &request,
                                      const boost::asio::ip::tcp::endpoint &local,
                                      const boost::asio::ip::tcp::endpoint &remote) override;
    void answered(const boost::asio::ip::tcp::endpoint &remote, const boost::beast::http::request_header<> &request,
                  std::optional<std::string_view> body, boost::beast::http::status outcome) override;

  private:
    AccessCheck check_;
};

} // namespace velk
