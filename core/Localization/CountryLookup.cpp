/*
 * Fetches a small JSON reply over HTTPS and reads from it whether its "country" is "VN".
 * hostOfUrl() supplies the host for the default fetcher, fetch() passes the raw body to its
 * completion, and countryIsVietnam() interprets such a body. Failures come back as empty results,
 * which keeps "unknown" apart from "no".
 */
#include "Localization/CountryLookup.h"

#include <openssl/ssl.h>

#include <chrono>

#include "Network/HttpsClient.h"
#include "Storage/SettingsStore.h"
#include "Support/Json.h"
#include "Support/SerialQueue.h"
#include "Support/Text.h"

namespace zr {

HttpsCountryFetcher::HttpsCountryFetcher(std::string host, std::string port, IoPool& pool)
    : host_(std::move(host))
    , port_(std::move(port))
    , pool_(pool)
{
}

std::shared_ptr<HttpsCountryFetcher> HttpsCountryFetcher::forDefaultRelay()
{
    auto host = hostOfUrl(defaultRelayEndpoint());
    if (!host) {
        return nullptr;
    }
    // Only the host of the endpoint is used: one ending in ":8443/ws" is still asked on port 443.
    return std::make_shared<HttpsCountryFetcher>(std::move(*host), "443", IoPool::shared());
}

void HttpsCountryFetcher::fetch(Completion completion)
{
    HttpsRequest request{
        .host = host_,
        .port = port_,
        .target = "/api/geo",
        // The reply is a tiny JSON object; anything much larger is not one.
        .maxBodyBytes = std::uint64_t{64} * 1024,
        .timeout = std::chrono::seconds(60),
        // TLS 1.2 is the floor for an ordinary web server.
        .minimumTlsVersion = TLS1_2_VERSION,
    };
    // The callback holds the completion but not this object.
    httpsGet(pool_, std::move(request),
        [completion = std::move(completion)](const std::optional<Error>& error, HttpsReply reply) {
            // The status is not looked at: the body alone says whether there is an answer.
            completion(error ? std::nullopt : std::optional<std::string>(std::move(reply.body)));
        });
}

std::optional<std::string> hostOfUrl(std::string_view url)
{
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) {
        return std::nullopt;
    }
    std::string_view authority = url.substr(schemeEnd + 3);
    // Cut first, so that an '@' or ':' in the path or query is not taken for part of the
    // authority.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    // An IPv6 literal contains colons itself, so its brackets are handled before the port is split
    // off: "[::1]:8443" gives "::1".
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) {
        return std::nullopt;
    }
    return std::string(host);
}

std::optional<bool> countryIsVietnam(std::string_view body)
{
    json::Json document;
    try {
        document = json::parse(body);
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
    // Valid JSON may also be an array or a bare value, which has no "country" to find.
    if (!document.is_object()) {
        return std::nullopt;
    }
    const auto country = document.find("country");
    if (country == document.end() || !country->is_string()) {
        return std::nullopt;
    }
    return asciiUppercased(country->get<std::string>()) == "VN";
}

} // namespace zr
