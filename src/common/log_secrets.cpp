/*
 * Replaces secrets in log text by two means: recognising where a token value stands, and searching
 * for exact strings registered earlier. without_secrets applies both to a copy, the token forms
 * first; mark_registered_secrets does the second alone. The registered list is shared between
 * threads under secrets_mutex and only grows.
 */
#include "common/log_secrets.hpp"

#include <atomic>
#include <cctype>
#include <mutex>
#include <vector>

namespace velk {
namespace {

std::mutex secrets_mutex;
std::vector<std::string> secrets;
std::atomic<bool> any_secret{false};

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// `token=VALUE` where `token` starts the text or follows a separator of a query, form or cookie.
void mark_token_parameters(std::string &text) {
    constexpr std::string_view name = "token=";
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        // In "a=1&token=abc&b=2" the '&' lets the match through and gives
        // "a=1&token=<hidden>&b=2"; "mytoken=abc" is passed over because 'y' belongs to a longer
        // name.
        if (at > 0 && name_char(text[at - 1])) continue;
        const auto start = at + name.size();
        auto end = start;
        while (end < text.size() && text[end] != '&' && text[end] != ';' && text[end] != ' ' && text[end] != '"' &&
               text[end] != '\\' && text[end] != '\n') {
            ++end;
        }
        text.replace(start, end - start, secret_mark);
    }
}

// `"token": "VALUE"` in JSON text, as sent or as it appears escaped inside a logged string.
void mark_token_members(std::string &text) {
    // The passes do not overlap: in escaped text a backslash stands before the closing quote of
    // the key, so the plain key does not match there.
    for (std::string_view quote : {"\"", "\\\""}) {
        const std::string key = std::string(quote) + "token" + std::string(quote);
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            auto colon = at + key.size();
            while (colon < text.size() && text[colon] == ' ') ++colon;
            if (colon >= text.size() || text[colon] != ':') continue;
            auto start = colon + 1;
            while (start < text.size() && text[start] == ' ') ++start;
            // A value that does not open with the same kind of quote, such as a number or null, is
            // left as it is.
            if (text.compare(start, quote.size(), quote) != 0) continue;
            start += quote.size();
            const auto end = text.find(quote, start);
            if (end == std::string::npos) continue;
            text.replace(start, end - start, secret_mark);
        }
    }
}

} // namespace

void keep_out_of_logs(std::string secret) {
    if (secret.size() < 8) return;
    std::lock_guard lock(secrets_mutex);
    secrets.push_back(std::move(secret));
    any_secret = true;
}

bool mark_registered_secrets(std::string_view text, std::string &out) {
    // Spares callers the lock while no secret is registered; the flag is never cleared.
    if (!any_secret.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(secrets_mutex);
    bool found = false;
    std::string marked;
    for (const auto &secret : secrets) {
        // Each later secret is searched for in the text already marked for earlier ones, so all
        // replacements add up.
        std::string_view current = found ? std::string_view(marked) : text;
        if (current.find(secret) == std::string_view::npos) continue;
        std::string next;
        for (std::size_t from = 0;;) {
            const auto at = current.find(secret, from);
            // After the last match `at` is npos, and substr cuts the oversized count to the
            // remaining tail.
            next.append(current.substr(from, at - from));
            if (at == std::string_view::npos) break;
            next.append(secret_mark);
            from = at + secret.size();
        }
        marked = std::move(next);
        found = true;
    }
    if (found) out = std::move(marked);
    return found;
}

std::string without_secrets(std::string_view text) {
    std::string out(text);
    mark_token_parameters(out);
    mark_token_members(out);
    std::string marked;
    if (mark_registered_secrets(out, marked)) return marked;
    return out;
}

} // namespace velk
