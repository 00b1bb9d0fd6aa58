// The relay's WebSocket client on Boost.Beast. Beast is slow to compile, so it
// lives in this one file behind RelayWebSocket.
#include <algorithm>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "core/relay/RelayWebSocket.h"

namespace tavelo {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// Given to the TCP connect and to the TLS handshake separately, so the two together may take 60
// seconds. The name lookup before them is not covered.
constexpr auto connectTimeout = std::chrono::seconds(30);
// Bounds the closing handshake so that ending a connection never hangs.
constexpr auto closeTimeout = std::chrono::seconds(2);
// Longer than closeTimeout, so a closing handshake that runs into its own limit can still finish
// before the destructor gives up waiting.
constexpr auto shutdownWait = std::chrono::seconds(3);
// A message goes out in parts of this size, each told to the progress handler
// once written. Beast already cuts every message this client sends into frames
// of its 4096-byte write buffer, so the frames on the wire are the same as
// with one write of the whole message.
constexpr size_t sendPartBytes = 16 * 1024;

RelayWebSocketError errorFrom(const boost::system::error_code& ec) {
    return RelayWebSocketError{ec.message(), ec.category().name(), ec.value()};
}

// What pending work gets when this side closes, as opposed to the error of a connection that
// failed.
RelayWebSocketError cancelledError() {
    return errorFrom(asio::error::make_error_code(asio::error::operation_aborted));
}

// The connection's state, worked on the I/O thread except where a method says otherwise. It goes
// from open() through lookup, TCP connect, TLS and WebSocket handshake to open_, and leaves
// through ended_ when the connection fails or closed_ when the owner closes it. Each asynchronous
// step holds a shared pointer to the core, so it lives until its last handler has run, and each
// step checks closed_ before going on.
class Core : public std::enable_shared_from_this<Core> {
public:
    Core(asio::io_context& io, RelayWebSocketOptions options, RelayWebSocketHandlers handlers)
        : io_(io),
          options_(std::move(options)),
          handlers_(std::move(handlers)),
          tls_(ssl::context::tls_client),
          resolver_(io),
          ws_(io, tls_) {
        maximumMessageSize_ = options_.maximumMessageSize;
    }

    void open() {
        // Also refuses to open after a close() that came first.
        if (started_ || closed_) return;
        started_ = true;
        // A failure has already been reported through endWith() by then.
        if (!configureTls()) return;
        // Beast takes zero as no practical limit, and zero is the option's default. The core keeps
        // its own copy for the error texts.
        ws_.read_message_max(maximumMessageSize_);
        // Pongs are matched to pings by order, not by payload; one that nobody waits for is
        // ignored. Beast calls this from within a read, so pongs go unnoticed while no read is
        // under way. The raw pointer is enough because the stream that holds the callback is a
        // member of this object.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong && !pongs_.empty()) {
                auto done = std::move(pongs_.front());
                pongs_.pop_front();
                if (done) done(std::nullopt);
            }
        });
        resolver_.async_resolve(options_.url.host, std::to_string(options_.url.effectivePort()),
                                [self = shared_from_this()](const boost::system::error_code& ec,
                                                            tcp::resolver::results_type results) {
                                    self->onResolved(ec, std::move(results));
                                });
    }

    void send(Bytes message, bool binary, RelayWebSocketCompletion done) {
        if (closed_ || ended_) {
            if (done) done(endError());
            return;
        }
        // Before the handshake is done pump() returns at once, so messages collect here and
        // onHandshake() sets them going in order.
        outbox_.push_back(Outgoing{std::move(message), binary, false, std::move(done)});
        pump();
    }

    void ping(RelayWebSocketCompletion done) {
        if (closed_ || ended_) {
            if (done) done(endError());
            return;
        }
        // Pings share the outbox with messages, which keeps them in order and means that one write
        // at a time is under way.
        outbox_.push_back(Outgoing{{}, false, true, std::move(done)});
        pump();
    }

    void setMaximumMessageSize(uint64_t bytes) {
        maximumMessageSize_ = bytes;
        ws_.read_message_max(bytes);
    }

    void close(uint16_t code) {
        if (closed_) return;
        // Set before anything else, so handlers of steps that were already under way return
        // without effect. Clearing the handlers then guarantees that no event is reported.
        closed_ = true;
        handlers_ = {};
        resolver_.cancel();
        if (open_ && !ended_) {
            // The first value bounds the closing handshake; the other two turn off the idle
            // timeout and its keep-alive pings.
            ws_.set_option(websocket::stream_base::timeout{closeTimeout, websocket::stream_base::none(), false});
            ws_.async_close(websocket::close_reason(code),
                            [self = shared_from_this()](const boost::system::error_code&) { self->dropSocket(); });
        } else {
            // With no WebSocket open there is nobody to shake hands with. Dropping the socket
            // makes a connect or handshake under way complete with an error.
            dropSocket();
        }
        failPending(cancelledError());
    }

    // Any thread.
    void holdReading() { readHeld_.store(true, std::memory_order_release); }
    // I/O thread.
    void resumeReading() {
        readHeld_.store(false, std::memory_order_release);
        readOnIfIdle();
    }
    // Any thread: the receiver is done with a message. True when that takes
    // the read-ahead below its bound: the I/O thread should then read on.
    bool consumed(size_t messageBytes) {
        const int64_t cost = RelayWebSocket::readAheadCost(messageBytes);
        // fetch_sub returns the value before the subtraction, so of several threads giving
        // messages back, the one that crosses the bound gets true. With 1,049,000 held, a message
        // of 1,000 bytes costs 1,256 and leaves 1,047,744, below 1,048,576: true. The next one
        // starts below the bound and gets false.
        const int64_t before = handedOn_.fetch_sub(cost, std::memory_order_acq_rel);
        return before >= RelayWebSocket::readAheadBytes && before - cost < RelayWebSocket::readAheadBytes;
    }
    // I/O thread: reads the next message unless a read is under way or
    // reading waits for the receiver (its hold, or the read-ahead's bound).
    void readOnIfIdle() {
        // Beast allows one read at a time, so reading_ must be clear. The other conditions are
        // checked again because things may have changed since the call was posted.
        if (open_ && !closed_ && !ended_ && !reading_ && mayRead()) readNext();
    }

    uint16_t closeCode() const {
        std::lock_guard guard(closeLock_);
        return peerCloseCode_;
    }

    std::string closeReason() const {
        std::lock_guard guard(closeLock_);
        return peerCloseReason_;
    }

    // Called when the I/O thread is about to be stopped: no handler may run later.
    void abandon() {
        // Starts no closing handshake, unlike close(), since the loop that would finish it is
        // about to stop.
        closed_ = true;
        handlers_ = {};
        failPending(cancelledError());
    }

private:
    // A ping carries no data, and its completion moves on to pongs_ once it has been written.
    struct Outgoing {
        Bytes data;
        bool binary = false;
        bool isPing = false;
        RelayWebSocketCompletion done;
    };

    // Prepares certificate checking before any connection is made. On failure it ends the
    // connection with an error and returns false, so the caller just returns.
    bool configureTls() {
        boost::system::error_code ec;
        tls_.set_verify_mode(ssl::verify_peer, ec);
        // Each step runs only if the one before succeeded, so ec keeps the first failure. Loading
        // into the context still works after the stream exists, because OpenSSL consults the
        // context's store when it verifies.
        if (!ec) tls_.set_default_verify_paths(ec);
        if (!ec && options_.extraCAFile) tls_.load_verify_file(*options_.extraCAFile, ec);
        if (ec) {
            endWith(RelayWebSocketError{"the relay's trust anchors could not be loaded: " + ec.message(),
                                        ec.category().name(), ec.value()});
            return false;
        }
        // The stream's TLS object already exists: set its own verify mode too.
        ws_.next_layer().set_verify_mode(ssl::verify_peer, ec);
        if (ec) {
            endWith(RelayWebSocketError{"the relay's certificate cannot be checked: " + ec.message(),
                                        ec.category().name(), ec.value()});
            return false;
        }
        // Set on the stream's own handle, as it was created from the context earlier and does not
        // pick up settings like these from it afterwards.
        SSL* handle = ws_.next_layer().native_handle();
        SSL_set_min_proto_version(handle, TLS1_2_VERSION);
        const std::string& host = options_.url.host;
        boost::system::error_code addressError;
        const auto literal = asio::ip::make_address(host, addressError);
        bool ok = true;
        if (addressError) {
            // Server Name Indication and the name the certificate must carry.
            ok = SSL_set_tlsext_host_name(handle, host.c_str()) == 1 && SSL_set1_host(handle, host.c_str()) == 1;
        } else {
            ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), literal.to_string().c_str()) == 1;
        }
        if (!ok) {
            endWith(RelayWebSocketError{"the relay's host name cannot be checked: " + host, "tls", 0});
            return false;
        }
        // Passes OpenSSL's verdict on unchanged. It exists to keep the first reason for a
        // rejection, which onTlsHandshake() puts into its error text.
        ws_.next_layer().set_verify_callback([this](bool preverified, ssl::verify_context& context) {
            if (!preverified && verifyFailure_.empty()) {
                const int error = X509_STORE_CTX_get_error(context.native_handle());
                verifyFailure_ = X509_verify_cert_error_string(error);
            }
            return preverified;
        });
        return true;
    }

    void onResolved(const boost::system::error_code& ec, tcp::resolver::results_type results) {
        // Cancelling does not recall a lookup that has already finished, so a result can still
        // arrive after close().
        if (closed_) return;
        if (ec) return endWith(errorFrom(ec));
        auto& tcpStream = beast::get_lowest_layer(ws_);
        tcpStream.expires_after(connectTimeout);
        tcpStream.async_connect(results, [self = shared_from_this()](const boost::system::error_code& error,
                                                                     const tcp::endpoint&) {
            self->onConnected(error);
        });
    }

    void onConnected(const boost::system::error_code& ec) {
        if (closed_) return;
        if (ec) return endWith(errorFrom(ec));
        // Restarts the timer, so the handshake gets its full time however long the connect took.
        beast::get_lowest_layer(ws_).expires_after(connectTimeout);
        ws_.next_layer().async_handshake(ssl::stream_base::client,
                                         [self = shared_from_this()](const boost::system::error_code& error) {
                                             self->onTlsHandshake(error);
                                         });
    }

    void onTlsHandshake(const boost::system::error_code& ec) {
        if (closed_) return;
        if (ec) {
            if (!verifyFailure_.empty()) {
                return endWith(RelayWebSocketError{
                    "TLS handshake failed: the relay's certificate was rejected (" + verifyFailure_ + ")",
                    ec.category().name(), ec.value()});
            }
            auto error = errorFrom(ec);
            error.description = "TLS handshake failed: " + error.description;
            return endWith(error);
        }
        // From here on the WebSocket stream keeps its own timeouts; a timer left running on the
        // TCP layer would cut off a healthy connection.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(beast::http::field::user_agent, "tavelo");
        }));
        ws_.async_handshake(options_.url.authority(), options_.url.path,
                            [self = shared_from_this()](const boost::system::error_code& error) {
                                self->onHandshake(error);
                            });
    }

    void onHandshake(const boost::system::error_code& ec) {
        if (closed_) return;
        if (ec) {
            auto error = errorFrom(ec);
            error.description = "WebSocket handshake failed: " + error.description;
            return endWith(error);
        }
        // Must come before pump(), which does nothing while open_ is false.
        open_ = true;
        readNext();
        pump();
    }

    void readNext() {
        // Cleared first thing in onRead(); between the two, readOnIfIdle() must not start a second
        // read.
        reading_ = true;
        ws_.async_read(readBuffer_, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
            self->onRead(ec);
        });
    }

    void onRead(const boost::system::error_code& ec) {
        reading_ = false;
        if (closed_) return;
        if (ec) {
            // Recorded before endWith(), so a receiver can ask for the close code from within
            // onReceiveError. The lock is released by then; holding it would deadlock such a call
            // on this thread.
            if (ws_.reason().code != websocket::close_code::none) {
                std::lock_guard guard(closeLock_);
                peerCloseCode_ = ws_.reason().code;
                peerCloseReason_ = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
            }
            auto error = errorFrom(ec);
            if (ec == websocket::error::message_too_big) {
                error.description = "message too big: the relay sent a message over the limit of " +
                                    std::to_string(maximumMessageSize_) + " bytes";
            } else if (ec.category() == asio::error::get_ssl_category() &&
                       ERR_GET_REASON(static_cast<unsigned long>(ec.value())) ==
                           SSL_R_APPLICATION_DATA_AFTER_CLOSE_NOTIFY) {
                // This side failed the WebSocket (closing it with TLS close-notify)
                // while the relay went on sending: the relay broke the protocol or
                // sent a message over the limit. Beast reports the TLS error instead.
                error.description = "the relay sent a message over the limit of " +
                                    std::to_string(maximumMessageSize_) +
                                    " bytes or broke the WebSocket protocol (" + error.description + ")";
            }
            return endWith(error);
        }
        const auto data = readBuffer_.cdata();
        const auto* begin = static_cast<const uint8_t*>(data.data());
        Bytes message(begin, begin + data.size());
        // Beast appends to the buffer, so without this the next message would arrive with this one
        // in front of it.
        readBuffer_.consume(readBuffer_.size());
        // Describes the message just read, so it is asked before the next read starts.
        const bool binary = ws_.got_binary();
        // Without a receiver nobody would give the message back, so it is dropped uncounted.
        if (handlers_.onMessage) {
            // Counted before it is handed on: the receiver may give it back at once.
            handedOn_.fetch_add(RelayWebSocket::readAheadCost(message.size()), std::memory_order_acq_rel);
            handlers_.onMessage(std::move(message), binary);
        }
        // While the receiver holds reading, its resume reads on; while the
        // read-ahead is at its bound, the consumption that takes it below.
        if (!closed_ && mayRead()) readNext();
    }

    // The bound is checked before a read, not against the coming message: at 1,048,575 one more is
    // read whole, and the count may pass the bound by that message's cost.
    bool mayRead() const {
        return !readHeld_.load(std::memory_order_acquire) &&
               handedOn_.load(std::memory_order_acquire) < RelayWebSocket::readAheadBytes;
    }

    void pump() {
        // writing_ stays set from here until the item at the front has been dealt with, so parts
        // of two messages cannot mix.
        if (!open_ || writing_ || outbox_.empty() || closed_ || ended_) return;
        writing_ = true;
        auto& item = outbox_.front();
        if (item.isPing) {
            ws_.async_ping({}, [self = shared_from_this()](const boost::system::error_code& ec) {
                self->onWritten(ec);
            });
        } else {
            // The message type travels in the first frame, so it is set before the first part is
            // written.
            ws_.binary(item.binary);
            writePart(0);
        }
    }

    // Writes the part of the message at the front that begins at `offset`;
    // the last part ends the message.
    void writePart(size_t offset) {
        // A message of 40,000 bytes goes out as 16,384, 16,384 and 7,232, the last from offset
        // 32,768. An empty message gives a count of 0 with last true, so one empty final frame
        // still goes out. The bytes are not copied: the item must stay at the front until the
        // write completes.
        const Bytes& data = outbox_.front().data;
        const size_t count = std::min(data.size() - offset, sendPartBytes);
        const bool last = offset + count == data.size();
        ws_.async_write_some(last, asio::buffer(data.data() + offset, count),
                             [self = shared_from_this(), next = offset + count, count, last](
                                 const boost::system::error_code& ec, size_t) {
                                 self->onPartWritten(ec, next, ec ? 0 : count, last);
                             });
    }

    void onPartWritten(const boost::system::error_code& ec, size_t next, size_t written, bool last) {
        // Told before the item completes, the last part included. Nothing is told for a failed
        // part or an empty message, nor after the handlers have been cleared.
        if (written > 0 && handlers_.onBytesWritten) handlers_.onBytesWritten(written);
        if (ec || last || outbox_.empty()) return onWritten(ec);
        if (closed_ || ended_) {
            // The connection is going: the rest of the message stays unsent.
            writing_ = false;
            auto item = std::move(outbox_.front());
            outbox_.pop_front();
            if (item.done) item.done(endError());
            return;
        }
        writePart(next);
    }

    void onWritten(const boost::system::error_code& ec) {
        writing_ = false;
        if (outbox_.empty()) return;  // failed and emptied meanwhile
        // Taken off the queue before its completion runs, so the completion sees the outbox
        // without it.
        auto item = std::move(outbox_.front());
        outbox_.pop_front();
        // A ping that went out is not finished: its completion waits for the pong. One that failed
        // completes here with the error.
        if (item.isPing && !ec) {
            pongs_.push_back(std::move(item.done));
        } else if (item.done) {
            item.done(ec ? std::optional(errorFrom(ec)) : std::nullopt);
        }
        pump();
    }

    // The connection's own failure when there was one, otherwise cancellation, as after close().
    std::optional<RelayWebSocketError> endError() const { return endError_ ? endError_ : cancelledError(); }

    // The connection failed: report it once and complete everything pending.
    void endWith(const RelayWebSocketError& error) {
        // Several paths can fail the same connection; the first error wins and later ones are
        // ignored.
        if (ended_) return;
        ended_ = true;
        endError_ = error;
        // Copied first, because clearing the handlers on the next line would destroy it before it
        // is called.
        auto onError = handlers_.onReceiveError;
        handlers_ = {};
        // The connection's own failure first, then what it takes down with it.
        if (onError && !closed_) onError(error);
        failPending(error);
        dropSocket();
    }

    void failPending(const RelayWebSocketError& error) {
        std::deque<Outgoing> outbox;
        // With A being written and B and C behind it, B and C fail now while A stays at the front:
        // its bytes are still in use, and its write completes it exactly once.
        if (writing_ && !outbox_.empty()) {
            // The write under way completes through its own handler.
            outbox.swap(outbox_);
            outbox_.push_back(std::move(outbox.front()));
            outbox.pop_front();
        } else {
            outbox.swap(outbox_);
        }
        auto pongs = std::move(pongs_);
        // A moved-from deque has no specified contents, so it is emptied explicitly.
        pongs_.clear();
        for (auto& item : outbox) {
            if (item.done) item.done(error);
        }
        for (auto& done : pongs) {
            if (done) done(error);
        }
    }

    void dropSocket() {
        // Errors are ignored because the socket may not be connected or may be closed already.
        // Closing it makes outstanding operations complete with an error, which releases their
        // hold on the core.
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
    }

    asio::io_context& io_;
    RelayWebSocketOptions options_;
    // Emptying this is how the core guarantees that no further event reaches the receiver.
    RelayWebSocketHandlers handlers_;
    ssl::context tls_;
    tcp::resolver resolver_;
    // Layered from the inside out: TCP with timeouts, TLS, WebSocket. It must be declared after
    // tls_, from which it is constructed.
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
    beast::flat_buffer readBuffer_;
    // While writing_ is set, the front item is the one being written.
    std::deque<Outgoing> outbox_;
    // Completions of pings that have been written, oldest first, waiting for their pongs.
    std::deque<RelayWebSocketCompletion> pongs_;
    uint64_t maximumMessageSize_ = 0;
    std::string verifyFailure_;
    std::optional<RelayWebSocketError> endError_;
    bool started_ = false;
    bool open_ = false;
    bool writing_ = false;
    // ended_ means the connection failed and was reported; closed_ means the owner closed it,
    // after which nothing is reported.
    bool ended_ = false;
    bool closed_ = false;

    // Atomic because holdReading() sets it straight from the caller's thread.
    std::atomic<bool> readHeld_{false};
    // What the messages handed on and not yet consumed count (readAheadCost):
    // raised on the I/O thread, lowered on the receiver's.
    std::atomic<int64_t> handedOn_{0};
    bool reading_ = false;  // I/O thread: a read is under way

    // Guards the two fields below, written on the I/O thread and read by the owner's threads.
    mutable std::mutex closeLock_;
    uint16_t peerCloseCode_ = 0;
    std::string peerCloseReason_;
};

// Owns the I/O thread; every call hops onto it.
class BeastRelayWebSocket : public RelayWebSocket {
public:
    BeastRelayWebSocket(const RelayWebSocketOptions& options, RelayWebSocketHandlers handlers)
        : io_(std::make_shared<asio::io_context>(1)),
          work_(asio::make_work_guard(*io_)),
          core_(std::make_shared<Core>(*io_, options, std::move(handlers))) {
        // Signals that run() has returned. A thread has no timed join, so the destructor waits on
        // this instead. The thread's function holds its own reference to the context, which lets
        // it finish after being detached.
        auto finished = std::make_shared<std::promise<void>>();
        finished_ = finished->get_future();
        thread_ = std::thread([io = io_, finished] {
            io->run();
            finished->set_value();
        });
    }

    ~BeastRelayWebSocket() override {
        close(1001);
        // Let the closing handshake finish (it is bounded by closeTimeout), then stop.
        work_.reset();
        // The last reference may be released inside a handler on the I/O thread, which cannot join
        // itself.
        if (thread_.get_id() == std::this_thread::get_id()) {
            io_->stop();
            thread_.detach();
            return;
        }
        // With the work guard gone, run() returns by itself once the closing handshake and the
        // remaining handlers are done, so this wait is normally short.
        if (finished_.wait_for(shutdownWait) != std::future_status::ready) {
            asio::post(*io_, [core = core_] { core->abandon(); });
            io_->stop();
        }
        thread_.join();
        // Released after the join, when the I/O thread can no longer be using the core.
        core_.reset();
    }

    void open() override {
        asio::post(*io_, [core = core_] { core->open(); });
    }

    void send(Bytes message, bool binary, RelayWebSocketCompletion done) override {
        // Posted tasks run in order, so messages sent from one thread keep their order. The lambda
        // is mutable so that the message and its completion can be moved out instead of copied.
        asio::post(*io_, [core = core_, message = std::move(message), binary, done = std::move(done)]() mutable {
            core->send(std::move(message), binary, std::move(done));
        });
    }

    void ping(RelayWebSocketCompletion done) override {
        asio::post(*io_, [core = core_, done = std::move(done)]() mutable { core->ping(std::move(done)); });
    }

    void setMaximumMessageSize(uint64_t bytes) override {
        asio::post(*io_, [core = core_, bytes] { core->setMaximumMessageSize(bytes); });
    }

    void close(uint16_t code) override {
        asio::post(*io_, [core = core_, code] { core->close(code); });
    }

    bool holdReading() override {
        // Set directly rather than posted, so it already counts when the read under way finishes.
        core_->holdReading();
        return true;
    }
    void resumeReading() override {
        asio::post(*io_, [core = core_] { core->resumeReading(); });
    }
    void consumed(size_t messageBytes) override {
        // The count is lowered on the caller's thread, and the I/O thread is woken only when the
        // bound is crossed, not for each message.
        if (core_->consumed(messageBytes)) asio::post(*io_, [core = core_] { core->readOnIfIdle(); });
    }

    uint16_t closeCode() const override { return core_->closeCode(); }
    std::string closeReason() const override { return core_->closeReason(); }

private:
    std::shared_ptr<asio::io_context> io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::shared_ptr<Core> core_;
    std::future<void> finished_;
    std::thread thread_;
};

}  // namespace

// The I/O thread starts here, but nothing is looked up or connected until open() is called.
std::shared_ptr<RelayWebSocket> makeBeastRelayWebSocket(const RelayWebSocketOptions& options,
                                                        RelayWebSocketHandlers handlers) {
    return std::make_shared<BeastRelayWebSocket>(options, std::move(handlers));
}

}  // namespace tavelo
