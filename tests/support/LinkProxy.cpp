#include "support/LinkProxy.h"

#include <array>
#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace zr::test {

using boost::asio::ip::tcp;

struct LinkProxy::Link {
    explicit Link(boost::asio::io_context& context) : client(context), server(context) { }

    void close(bool reset)
    {
        for (tcp::socket* socket : {&client, &server}) {
            boost::system::error_code ignored;
            if (reset) {
                socket->set_option(boost::asio::socket_base::linger(true, 0), ignored);
            } else {
                socket->shutdown(tcp::socket::shutdown_both, ignored);
            }
            socket->close(ignored);
        }
    }

    tcp::socket client;
    tcp::socket server;
    std::array<std::uint8_t, 65536> upstream{};
    std::array<std::uint8_t, 65536> downstream{};
};

LinkProxy::LinkProxy(std::uint16_t targetPort)
    : acceptor_(pool_.context(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0))
    , targetPort_(targetPort)
    , port_(acceptor_.local_endpoint().port())
{
    runOnThread([this] { accept(); });
}

LinkProxy::~LinkProxy()
{
    runOnThread([this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    });
    cut(false);
}

void LinkProxy::runOnThread(const std::function<void()>& step)
{
    std::promise<void> done;
    boost::asio::post(pool_.context(), [&] {
        step();
        done.set_value();
    });
    done.get_future().wait();
}

void LinkProxy::cut(bool reset)
{
    runOnThread([this, reset] {
        for (const auto& weak : links_) {
            if (const auto link = weak.lock()) {
                link->close(reset);
            }
        }
        links_.clear();
    });
}

int LinkProxy::accepted() const
{
    return accepted_.load();
}

void LinkProxy::accept()
{
    auto link = std::make_shared<Link>(pool_.context());
    acceptor_.async_accept(link->client, [this, link](const boost::system::error_code& error) {
        if (error) {
            return; // closed
        }
        ++accepted_;
        std::erase_if(links_, [](const std::weak_ptr<Link>& weak) { return weak.expired(); });
        links_.push_back(link);
        link->server.async_connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), targetPort_),
            [this, link](const boost::system::error_code& connectError) {
                if (connectError) {
                    link->close(false);
                    return;
                }
                boost::system::error_code ignored;
                link->client.set_option(tcp::no_delay(true), ignored);
                link->server.set_option(tcp::no_delay(true), ignored);
                pump(link, true);
                pump(link, false);
            });
        accept();
    });
}

void LinkProxy::pump(const std::shared_ptr<Link>& link, bool fromClient)
{
    tcp::socket& from = fromClient ? link->client : link->server;
    auto& buffer = fromClient ? link->upstream : link->downstream;
    from.async_read_some(boost::asio::buffer(buffer),
        [this, link, fromClient](const boost::system::error_code& error, std::size_t size) {
            if (error) {
                // One side ended: the other hears of it the same way.
                link->close(false);
                return;
            }
            tcp::socket& to = fromClient ? link->server : link->client;
            auto& data = fromClient ? link->upstream : link->downstream;
            boost::asio::async_write(to, boost::asio::buffer(data.data(), size),
                [this, link, fromClient](const boost::system::error_code& writeError, std::size_t) {
                    if (writeError) {
                        link->close(false);
                        return;
                    }
                    pump(link, fromClient);
                });
        });
}

} // namespace zr::test
