// Prints how fast CSV cells are written as shortest round-trip text: the export's own `write_float`
// (std::to_chars) beside {fmt}'s shortest formatting (Dragonbox) on the same values, for the kinds of cell
// an export writes: whole numbers (labels, times, raw samples) and fractions (pedestal-corrected samples).
//
//     float_text_bench [values]
#include "export/float_text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

template <class Write> double rate(const std::vector<float> &values, Write &&write) {
    std::vector<char> out(values.size() * velk::max_float_text);
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        char *at = out.data();
        for (const float value : values) at = write(at, value);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (at == out.data()) std::abort(); // keeps the writes
        best = std::min(best, took.count());
    }
    return static_cast<double>(values.size()) / best;
}

} // namespace

int main(int argc, char **argv) {
    const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4'000'000;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> sample(0, 8191);
    std::uniform_real_distribution<float> offset(-40.0f, 40.0f);
    std::vector<float> whole(count), fractions(count);
    for (std::size_t i = 0; i < count; ++i) {
        whole[i] = static_cast<float>(sample(random));
        fractions[i] = static_cast<float>(sample(random)) - offset(random);
    }
    const auto own = [](char *out, float value) { return velk::write_float(out, value); };
    const auto dragonbox = [](char *out, float value) { return fmt::format_to(out, "{}", value); };
    std::printf("%-22s %14s %14s\n", "cells", "to_chars/s", "{fmt}/s");
    std::printf("%-22s %14.0f %14.0f\n", "whole numbers", rate(whole, own), rate(whole, dragonbox));
    std::printf("%-22s %14.0f %14.0f\n", "fractions", rate(fractions, own), rate(fractions, dragonbox));
    return 0;
}
