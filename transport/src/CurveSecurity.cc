/*
 * Puts the process's derived keys on ZeroMQ sockets as CURVE servers or clients, and runs the
 * thread that tells ZeroMQ which connecting clients to let in. The thread waits on a reply socket
 * at ZAP's fixed address, reads one whole request, compares the client's key with the admitted one
 * and answers with a status. A separate in-process socket pair carries the destructor's signal to
 * stop, so the wait needs no time-out. Without process keys sockets stay plain and no handler is
 * made.
 */
#include "CurveSecurity.hh"

#include <chrono>
#include <cstring>
#include <vector>

#include "ostrand/transport/Uuid.hh"

namespace ostrand
{
  namespace transport
  {
    namespace
    {
      /// Where a context's CURVE servers ask (fixed by ZAP).
      const char *const ZapEndpoint = "inproc://zeromq.zap.01";
    }

    //////////////////////////////////////////////////
    void SecureConnections(zmq::socket_t &_socket, const CurveRole _role)
    {
      const SecureKeys *keys = ProcessSecureKeys();
      if (!keys)
        return;
      if (_role == CurveRole::Server)
      {
        // A server is given only its secret half; clients must already know the public one.
        _socket.set(zmq::sockopt::curve_server, 1);
        _socket.set(zmq::sockopt::curve_secretkey,
          zmq::const_buffer(keys->serverSecret.data(), DerivedKeyBytes));
        // Every accepted connection is put to the handler (a domain makes
        // ZeroMQ ask it even where it would not otherwise).
        _socket.set(zmq::sockopt::zap_domain, "ostrand");
      }
      else
      {
        _socket.set(zmq::sockopt::curve_serverkey,
          zmq::const_buffer(keys->serverPublic.data(), DerivedKeyBytes));
        _socket.set(zmq::sockopt::curve_publickey,
          zmq::const_buffer(keys->clientPublic.data(), DerivedKeyBytes));
        _socket.set(zmq::sockopt::curve_secretkey,
          zmq::const_buffer(keys->clientSecret.data(), DerivedKeyBytes));
      }
    }

    //////////////////////////////////////////////////
    ZapHandler::ZapHandler(zmq::context_t &_context, const SecureKeys &_keys)
      : admitted(_keys.clientPublic),
        handler(_context, ZMQ_REP),
        wakeReceiver(_context, ZMQ_PAIR),
        wakeSender(_context, ZMQ_PAIR)
    {
      // With no linger, an unsent reply or wake message cannot hold up the end of the context.
      const int zero = 0;
      this->handler.set(zmq::sockopt::linger, zero);
      this->handler.bind(ZapEndpoint);
      // The UUID keeps this name apart from other handlers' in the same context, where an inproc
      // name can be bound only once.
      const std::string wake = "inproc://ost-zap-wake-" + Uuid().Text();
      this->wakeReceiver.set(zmq::sockopt::linger, zero);
      this->wakeReceiver.bind(wake);
      this->wakeSender.set(zmq::sockopt::linger, zero);
      this->wakeSender.connect(wake);
      // Started last: from here on the thread alone uses `handler` and `wakeReceiver`, as ZeroMQ
      // sockets must not be shared between threads.
      this->thread = std::thread(&ZapHandler::Run, this);
    }

    //////////////////////////////////////////////////
    ZapHandler::~ZapHandler()
    {
      try
      {
        this->wakeSender.send(zmq::message_t(), zmq::send_flags::none);
      }
      catch (const zmq::error_t &)
      {
        // The context is ending: the thread's poll fails and it ends too.
      }
      // Run uses the member sockets, so it must have returned before they are destroyed.
      if (this->thread.joinable())
        this->thread.join();
    }

    //////////////////////////////////////////////////
    void ZapHandler::Run()
    {
      zmq::pollitem_t items[] = {
        {this->handler.handle(), 0, ZMQ_POLLIN, 0},
        {this->wakeReceiver.handle(), 0, ZMQ_POLLIN, 0}};
      std::vector<zmq::message_t> request;
      while (true)
      {
        try
        {
          zmq::poll(items, 2, std::chrono::milliseconds(-1));
          // Checked before the requests, so a stop wins even when more of them are waiting.
          if (items[1].revents & ZMQ_POLLIN)
            return;
          if (!(items[0].revents & ZMQ_POLLIN))
            continue;

          // version, request id, domain, address, identity, mechanism,
          // then the mechanism's credentials (CURVE: the client's key).
          request.clear();
          // ZeroMQ delivers a multipart message whole, so once the poll reports the first frame
          // the others do not block.
          do
          {
            request.emplace_back();
            if (!this->handler.recv(request.back(), zmq::recv_flags::none))
              break;
          } while (request.back().more());

          const bool wellFormed = request.size() >= 6 &&
            request[0].to_string() == "1.0";
          // The size tests come first, so no missing frame is read and the comparison stays within
          // the key. A six-frame request without credentials is well formed yet refused with 400;
          // one of another version gets 500.
          const bool admit = wellFormed && request.size() == 7 &&
            request[5].to_string() == "CURVE" &&
            request[6].size() == DerivedKeyBytes &&
            std::memcmp(request[6].data(), this->admitted.data(),
              DerivedKeyBytes) == 0;
          if (!admit)
            this->refused.fetch_add(1);

          const std::string id = request.size() >= 2 ?
            request[1].to_string() : std::string();
          const char *code = admit ? "200" : (wellFormed ? "400" : "500");
          const char *text = admit ? "OK" : "not a holder of this key";
          // A reply socket must answer before it can receive again, so malformed requests get a
          // reply too. The echoed id ties it to its request.
          this->handler.send(zmq::buffer(std::string("1.0")),
            zmq::send_flags::sndmore);
          this->handler.send(zmq::buffer(id), zmq::send_flags::sndmore);
          this->handler.send(zmq::buffer(code, 3), zmq::send_flags::sndmore);
          this->handler.send(zmq::buffer(text, std::strlen(text)),
            zmq::send_flags::sndmore);
          // user id, metadata: none
          this->handler.send(zmq::message_t(), zmq::send_flags::sndmore);
          this->handler.send(zmq::message_t(), zmq::send_flags::none);
        }
        catch (const zmq::error_t &_e)
        {
          if (_e.num() == ETERM)
            return;
          // Anything else concerns one request: the next is served.
        }
      }
    }

    //////////////////////////////////////////////////
    std::unique_ptr<ZapHandler> StartSecurity(zmq::context_t &_context)
    {
      const SecureKeys *keys = ProcessSecureKeys();
      if (!keys)
        return nullptr;
      // The handler copies the one key it compares, and does not refer to `keys` afterwards.
      return std::unique_ptr<ZapHandler>(new ZapHandler(_context, *keys));
    }
  }
}
