#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zr {

class IoPool;

// The one request of the country look-up: an HTTPS GET of "/api/geo" on a fixed host.
class CountryFetcher {
public:
    // The reply's body, whatever its HTTP status; nothing when no body arrived.
    using Completion = std::function<void(std::optional<std::string> body)>;

    virtual ~CountryFetcher() = default;
    // Sends the request; the completion runs once, on a thread of the fetcher's choosing.
    virtual void fetch(Completion completion) = 0;
};

// Through httpsGet: the server's certificate is always verified against the system's trust
// store and the host name. The reply is read up to a small size limit and within a minute.
class HttpsCountryFetcher final : public CountryFetcher {
public:
    HttpsCountryFetcher(std::string host, std::string port, IoPool& pool);

    // For the host of this build's default relay endpoint; nothing when that endpoint
    // yields no host.
    static std::shared_ptr<HttpsCountryFetcher> forDefaultRelay();

    void fetch(Completion completion) override;

private:
    std::string host_;
    std::string port_;
    IoPool& pool_;
};

// The host of a URL ("wss://relay.example.com:8443/ws" gives "relay.example.com"; an IPv6
// literal keeps no brackets); nothing when the text is no URL with a host.
std::optional<std::string> hostOfUrl(std::string_view url);

// What a look-up reply says: true when its "country" string is "VN" in any letter case,
// false for any other country string, nothing when the reply is not a JSON object with a
// "country" string.
std::optional<bool> countryIsVietnam(std::string_view body);

} // namespace zr
