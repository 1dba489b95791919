/*
 * Relays loopback connections to a target port frame by frame, so that a test can cut, pause or
 * filter the traffic. accept() makes a Link for each connection and starts one loop per direction,
 * in which pump() reads and forward() parses, filters and writes before it pumps again. The public
 * calls that change state post their change to the pool thread and wait for it, so the links, the
 * parked steps and the filter need no lock. Handlers keep a Link alive by shared pointer, while
 * the list of links only watches it.
 */
#include "support/LinkProxy.h"

#include <array>
#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "Network/FrameReader.h"

namespace zr::test {

using boost::asio::ip::tcp;

struct LinkProxy::Link {
    explicit Link(boost::asio::io_context& context) : client(context), server(context) { }

    void close(bool reset)
    {
        // Errors are ignored because a socket may be closed already, for instance when both
        // directions fail one after the other.
        for (tcp::socket* socket : {&client, &server}) {
            boost::system::error_code ignored;
            if (reset) {
                // Linger with a time of zero makes close() discard unsent data and send a reset.
                socket->set_option(boost::asio::socket_base::linger(true, 0), ignored);
            } else {
                socket->shutdown(tcp::socket::shutdown_both, ignored);
            }
            socket->close(ignored);
        }
    }

    // The side `fromClient` names ended its stream: so does our stream to the other side.
    // Once both have, the link is closed.
    void halfClose(bool fromClient)
    {
        boost::system::error_code ignored;
        (fromClient ? server : client).shutdown(tcp::socket::shutdown_send, ignored);
        // A direction gets here once at most, since no read follows its end of stream, so two
        // means that both have ended.
        if (++ended == 2) {
            close(false);
        }
    }

    tcp::socket client;
    tcp::socket server;
    int ended = 0;
    // Each direction is read frame by frame and written again from `out`.
    FrameReader upstream{maxFrame};
    FrameReader downstream{maxFrame};
    Bytes upstreamOut;
    Bytes downstreamOut;

    // 64 << 20 is 67,108,864 bytes (64 MiB), the limit handed to both readers.
    static constexpr std::size_t maxFrame = 64U << 20U;
};

// Port 0 lets the system pick a free port, which port_ reads back; this needs acceptor_ to be
// declared before port_.
LinkProxy::LinkProxy(std::uint16_t targetPort)
    : acceptor_(pool_.context(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0))
    , targetPort_(targetPort)
    , port_(acceptor_.local_endpoint().port())
{
    runOnThread([this] { accept(); });
}

LinkProxy::~LinkProxy()
{
    // Closing the acceptor makes the pending accept finish with an error, which ends the accept
    // loop; cut() then closes the links already carried.
    runOnThread([this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    });
    cut(false);
}

// Must not be called on the pool thread, which would then wait for itself. Since the call returns
// only after the step has run, steps may capture the caller's locals by reference.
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
    // The Link is made before there is a connection because the accept fills its client socket in
    // place.
    acceptor_.async_accept(link->client, [this, link](const boost::system::error_code& error) {
        if (error) {
            return; // closed
        }
        ++accepted_;
        // Dropping expired entries at each accept keeps the list from growing with every
        // connection ever made.
        std::erase_if(links_, [](const std::weak_ptr<Link>& weak) { return weak.expired(); });
        // Listed before the target is reached, so that a cut() in between closes this link too.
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

void LinkProxy::pause(bool toServer, bool toClient)
{
    runOnThread([this, toServer, toClient] {
        pausedToServer_ = toServer;
        pausedToClient_ = toClient;
    });
}

void LinkProxy::resume()
{
    runOnThread([this] {
        pausedToServer_ = false;
        pausedToClient_ = false;
        auto waiting = std::move(waiting_);
        waiting_.clear();
        for (const auto& step : waiting) {
            step();
        }
    });
}

void LinkProxy::setFrameFilter(FrameFilter filter)
{
    // An empty filter lets every frame through.
    runOnThread([this, &filter] { filter_ = std::move(filter); });
}

void LinkProxy::pump(const std::shared_ptr<Link>& link, bool fromClient)
{
    tcp::socket& from = fromClient ? link->client : link->server;
    FrameReader& reader = fromClient ? link->upstream : link->downstream;
    const auto space = reader.prepare();
    from.async_read_some(boost::asio::buffer(space.data(), space.size()),
        [this, link, fromClient](const boost::system::error_code& error, std::size_t size) {
            const bool paused = fromClient ? pausedToServer_ : pausedToClient_;
            if (error == boost::asio::error::eof) {
                // One side ended its stream: the other hears of it the same way, after what was
                // forwarded, while the other direction goes on. Closing both at once would reset
                // the other side over its unread bytes, which can throw away our last frames.
                const auto end = [link, fromClient] { link->halfClose(fromClient); };
                if (paused) {
                    waiting_.emplace_back(end);
                } else {
                    end();
                }
                return;
            }
            if (error) {
                link->close(false);
                return;
            }
            if (paused) {
                // A read under way when the pause began may still finish. Its bytes stay in the
                // reader's space and only their count is parked. No new read starts until the step
                // has run, so a direction has at most one step waiting.
                waiting_.emplace_back([this, link, fromClient, size] { forward(link, fromClient, size); });
                return;
            }
            forward(link, fromClient, size);
        });
}

void LinkProxy::forward(const std::shared_ptr<Link>& link, bool fromClient, std::size_t size)
{
    FrameReader& reader = fromClient ? link->upstream : link->downstream;
    Bytes& out = fromClient ? link->upstreamOut : link->downstreamOut;
    out.clear();
    const auto result = reader.commit(size, [&](WireFrameKind kind, Bytes payload) {
        // The filter's flag is the opposite of ours: a frame from the client has fromClient true
        // and is shown with toClient false.
        if (filter_ && !filter_(!fromClient, kind, payload)) {
            return true;
        }
        // Built after the filter has run, so the length fits a changed payload: one cut from 10
        // bytes to 4 is announced as 4.
        const auto header
            = FrameHeader{static_cast<std::uint8_t>(kind), static_cast<std::uint32_t>(payload.size())}.encode();
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), payload.begin(), payload.end());
        return true;
    });
    if (result.status != FrameReader::Status::ok) {
        link->close(false);
        return;
    }
    // Either no frame is complete yet or the filter swallowed them all, so there is nothing to
    // write and reading goes on.
    if (out.empty()) {
        pump(link, fromClient);
        return;
    }
    tcp::socket& to = fromClient ? link->server : link->client;
    // The next read waits for this write, so `out` is not cleared while in use and a slow receiver
    // holds the sender back.
    boost::asio::async_write(to, boost::asio::buffer(out),
        [this, link, fromClient](const boost::system::error_code& writeError, std::size_t) {
            if (writeError) {
                link->close(false);
                return;
            }
            pump(link, fromClient);
        });
}

} // namespace zr::test
