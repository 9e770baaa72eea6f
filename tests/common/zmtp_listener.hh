// A listening ZeroMQ peer written by hand: it takes one TCP connection at a
// time on 127.0.0.1, speaks ZMTP 3.0 (NULL mechanism) as a DEALER, answers
// the peer's heartbeats, reads whole messages, and can break a connection
// the way a cut link does: whatever the peer wrote into it and was not
// read yet is lost. Tests script a publisher's control endpoint with it.
#ifndef OSTRAND_TESTS_COMMON_ZMTP_LISTENER_HH_
#define OSTRAND_TESTS_COMMON_ZMTP_LISTENER_HH_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace ostrand
{
  namespace testing
  {
    class ZmtpListener
    {
      public: using Clock = std::chrono::steady_clock;

      /// \brief Listen on 127.0.0.1, on a port the system chooses.
      public: ZmtpListener()
      {
        this->listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        socklen_t len = sizeof(a);
        this->ok = this->listener >= 0 &&
          bind(this->listener, reinterpret_cast<sockaddr *>(&a), len) == 0 &&
          listen(this->listener, 16) == 0 &&
          getsockname(this->listener, reinterpret_cast<sockaddr *>(&a),
            &len) == 0;
        this->port = ntohs(a.sin_port);
      }

      public: ~ZmtpListener()
      {
        this->Close();
        if (this->listener >= 0)
          close(this->listener);
      }

      public: ZmtpListener(const ZmtpListener &) = delete;
      public: ZmtpListener &operator=(const ZmtpListener &) = delete;

      /// \brief The endpoint to advertise.
      public: std::string Endpoint() const
      {
        return "tcp://127.0.0.1:" + std::to_string(this->port);
      }

      /// \brief Wait up to _timeout for the next connection (closing the
      /// current one, if any) and do the handshake on it.
      /// \return Whether a connection was taken and its handshake done.
      public: bool Accept(std::chrono::milliseconds _timeout)
      {
        this->Close();
        const auto deadline = Clock::now() + _timeout;
        if (!this->Readable(this->listener, deadline))
          return false;
        this->fd = accept(this->listener, nullptr, nullptr);
        if (this->fd < 0)
          return false;
        // Signature, version 3.0, mechanism NULL, as-server 0, filler.
        std::string greeting(64, '\0');
        greeting[0] = '\xff';
        greeting[9] = '\x7f';
        greeting[10] = '\x03';
        std::memcpy(&greeting[12], "NULL", 4);
        std::string ready = "\x05READY";
        ready += static_cast<char>(11);
        ready += "Socket-Type";
        ready += std::string(3, '\0');
        ready += static_cast<char>(6);
        ready += "DEALER";
        std::string out = greeting;
        out += '\x04';
        out += static_cast<char>(ready.size());
        out += ready;
        std::string peerGreeting(64, '\0');
        uint8_t flags = 0;
        std::string peerReady;
        return this->Write(out) &&
          this->ReadAll(&peerGreeting[0], peerGreeting.size(), deadline) &&
          this->ReadFrame(flags, peerReady, deadline) && (flags & 0x04) &&
          peerReady.compare(0, 6, "\x05READY") == 0;
      }

      /// \brief Wait up to _timeout until the peer has written at least
      /// _least bytes that are not read yet.
      public: bool WaitForBytes(std::chrono::milliseconds _timeout,
        int _least)
      {
        const auto deadline = Clock::now() + _timeout;
        while (this->fd >= 0 && Clock::now() < deadline)
        {
          int unread = 0;
          if (ioctl(this->fd, FIONREAD, &unread) == 0 && unread >= _least)
            return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
      }

      /// \brief Break the connection with a reset, as a link that fails
      /// does: what the peer wrote and was not read is thrown away.
      public: void Break()
      {
        if (this->fd < 0)
          return;
        const linger reset{1, 0};
        setsockopt(this->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        this->Close();
      }

      /// \brief Read the next message (its frames) within _timeout,
      /// answering the peer's PINGs on the way.
      /// \return False at the deadline, or if the connection ended.
      public: bool ReadMessage(std::vector<std::string> &_frames,
        std::chrono::milliseconds _timeout)
      {
        _frames.clear();
        const auto deadline = Clock::now() + _timeout;
        for (;;)
        {
          uint8_t flags = 0;
          std::string body;
          if (!this->ReadFrame(flags, body, deadline))
            return false;
          if (flags & 0x04)
          {
            // PING: "\x04PING", TTL (2 bytes), context; the answer carries
            // the context back.
            if (body.compare(0, 5, "\x04PING") == 0 && body.size() >= 7)
            {
              const std::string pong = "\x04PONG" + body.substr(7);
              std::string frame = "\x04";
              frame += static_cast<char>(pong.size());
              if (!this->Write(frame + pong))
                return false;
            }
            continue;
          }
          _frames.push_back(body);
          if (!(flags & 0x01))
            return true;
        }
      }

      public: bool ok = false;

      private: void Close()
      {
        if (this->fd >= 0)
          close(this->fd);
        this->fd = -1;
      }

      private: static bool Readable(int _fd, Clock::time_point _deadline)
      {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          _deadline - Clock::now()).count();
        pollfd p{_fd, POLLIN, 0};
        return left > 0 && poll(&p, 1, static_cast<int>(left)) == 1;
      }

      private: bool ReadAll(char *_buf, size_t _n, Clock::time_point _deadline)
      {
        size_t got = 0;
        while (got < _n)
        {
          if (!Readable(this->fd, _deadline))
            return false;
          const ssize_t r = recv(this->fd, _buf + got, _n - got, 0);
          if (r <= 0)
            return false;
          got += static_cast<size_t>(r);
        }
        return true;
      }

      /// Flags (0x01 more, 0x02 long size, 0x04 command) and body of the
      /// next frame.
      private: bool ReadFrame(uint8_t &_flags, std::string &_body,
        Clock::time_point _deadline)
      {
        char head[2];
        if (!this->ReadAll(head, 2, _deadline))
          return false;
        _flags = static_cast<uint8_t>(head[0]);
        uint64_t size = static_cast<uint8_t>(head[1]);
        if (_flags & 0x02)
        {
          char more[7];
          if (!this->ReadAll(more, 7, _deadline))
            return false;
          for (int i = 0; i < 7; ++i)
            size = (size << 8) | static_cast<uint8_t>(more[i]);
        }
        _body.assign(size, '\0');
        return size == 0 || this->ReadAll(&_body[0], _body.size(), _deadline);
      }

      private: bool Write(const std::string &_bytes)
      {
        return send(this->fd, _bytes.data(), _bytes.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(_bytes.size());
      }

      private: int listener = -1;
      private: int fd = -1;
      private: int port = 0;
    };
  }
}
#endif
