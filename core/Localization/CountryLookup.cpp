#include "Localization/CountryLookup.h"

#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "Platform/TlsClient.h"
#include "Storage/SettingsStore.h"
#include "Support/Json.h"
#include "Support/SerialQueue.h"
#include "Support/Text.h"

namespace zr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto requestTimeout = std::chrono::seconds(60);
// The reply is a tiny JSON object; anything much larger is not one.
constexpr std::uint64_t maxReplyBytes = std::uint64_t{64} * 1024;

// One request from resolution to the last byte of the reply. Keeps itself alive through
// its handlers; the completion runs exactly once.
class Request : public std::enable_shared_from_this<Request> {
public:
    Request(asio::io_context& context, std::shared_ptr<asio::ssl::context> tls, std::string host, std::string port,
        CountryFetcher::Completion completion)
        : strand_(asio::make_strand(context))
        , tls_(std::move(tls))
        , resolver_(strand_)
        , stream_(strand_, *tls_)
        , host_(std::move(host))
        , port_(std::move(port))
        , completion_(std::move(completion))
    {
        parser_.body_limit(maxReplyBytes);
    }

    void start()
    {
        if (prepareTlsClient(stream_.native_handle(), host_)) {
            return finish(std::nullopt);
        }
        beast::get_lowest_layer(stream_).expires_after(requestTimeout);
        resolver_.async_resolve(host_, port_,
            [self = shared_from_this()](beast::error_code error, const asio::ip::tcp::resolver::results_type& results) {
                self->onResolved(error, results);
            });
    }

private:
    void onResolved(beast::error_code error, const asio::ip::tcp::resolver::results_type& results)
    {
        if (error) {
            return finish(std::nullopt);
        }
        beast::get_lowest_layer(stream_).async_connect(
            results, [self = shared_from_this()](beast::error_code connectError, const asio::ip::tcp::endpoint&) {
                self->onConnected(connectError);
            });
    }

    void onConnected(beast::error_code error)
    {
        if (error) {
            return finish(std::nullopt);
        }
        beast::get_lowest_layer(stream_).socket().set_option(asio::ip::tcp::no_delay(true), error);
        stream_.async_handshake(asio::ssl::stream_base::client,
            [self = shared_from_this()](beast::error_code handshakeError) { self->onHandshake(handshakeError); });
    }

    void onHandshake(beast::error_code error)
    {
        if (error) {
            return finish(std::nullopt);
        }
        request_.method(http::verb::get);
        request_.target("/api/geo");
        request_.version(11);
        request_.set(http::field::host, host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_);
        http::async_write(stream_, request_,
            [self = shared_from_this()](beast::error_code writeError, std::size_t) { self->onWritten(writeError); });
    }

    void onWritten(beast::error_code error)
    {
        if (error) {
            return finish(std::nullopt);
        }
        http::async_read(stream_, buffer_, parser_,
            [self = shared_from_this()](beast::error_code readError, std::size_t) { self->onRead(readError); });
    }

    void onRead(beast::error_code error)
    {
        if (error) {
            return finish(std::nullopt);
        }
        // The status is not looked at: the body alone says whether there is an answer.
        finish(parser_.get().body());
    }

    void finish(std::optional<std::string> body)
    {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
        if (auto completion = std::exchange(completion_, nullptr)) {
            completion(std::move(body));
        }
    }

    asio::strand<asio::io_context::executor_type> strand_;
    std::shared_ptr<asio::ssl::context> tls_;
    asio::ip::tcp::resolver resolver_;
    beast::ssl_stream<beast::tcp_stream> stream_;
    std::string host_;
    std::string port_;
    CountryFetcher::Completion completion_;
    http::request<http::empty_body> request_;
    beast::flat_buffer buffer_;
    http::response_parser<http::string_body> parser_;
};

} // namespace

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
    return std::make_shared<HttpsCountryFetcher>(std::move(*host), "443", IoPool::shared());
}

void HttpsCountryFetcher::fetch(Completion completion)
{
    // TLS 1.2 is the floor for an ordinary web server.
    auto tls = makeTlsClientContext(TLS1_2_VERSION);
    auto request = std::make_shared<Request>(pool_.context(), std::move(tls), host_, port_, std::move(completion));
    asio::post(pool_.context(), [request] { request->start(); });
}

std::optional<std::string> hostOfUrl(std::string_view url)
{
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) {
        return std::nullopt;
    }
    std::string_view authority = url.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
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
