// A hostile ZeroMQ peer written by hand: it speaks ZMTP 3.0 on a plain TCP
// connection to a listening socket of this machine, announces one frame far
// larger than any socket should take, and streams it. The test of the
// largest incoming message and the fault-load benchmark both send it.
#ifndef OSTRAND_TESTS_COMMON_ZMTP_LARGE_FRAME_HH_
#define OSTRAND_TESTS_COMMON_ZMTP_LARGE_FRAME_HH_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ostrand
{
  namespace testing
  {
    /// What the peer saw.
    struct LargeFrameOutcome
    {
      /// The greeting and READY commands were exchanged.
      bool handshake = false;
      /// Bytes of the frame written before the listener closed or the
      /// stream was done.
      uint64_t streamed = 0;
      /// The listener ended the connection (end of stream or reset) rather
      /// than keeping it until the receive time-out.
      bool closedByPeer = false;
    };

    namespace detail
    {
      inline bool ReadAll(int _fd, char *_buf, size_t _n)
      {
        size_t got = 0;
        while (got < _n)
        {
          const ssize_t r = recv(_fd, _buf + got, _n - got, 0);
          if (r <= 0)
            return false;
          got += static_cast<size_t>(r);
        }
        return true;
      }

      /// Read the listener's READY command (short or long size) into _body.
      inline bool ReadCommand(int _fd, std::string &_body)
      {
        char head[2];
        if (!ReadAll(_fd, head, 2))
          return false;
        uint64_t size = static_cast<uint8_t>(head[1]);
        if (head[0] & 0x02)
        {
          char more[7];
          if (!ReadAll(_fd, more, 7))
            return false;
          for (int i = 0; i < 7; ++i)
            size = (size << 8) | static_cast<uint8_t>(more[i]);
        }
        _body.assign(size, '\0');
        return ReadAll(_fd, &_body[0], _body.size());
      }
    }

    /// \brief Connect to 127.0.0.1:_port, do the NULL handshake as a socket
    /// type the listener accepts (SUB for a publisher, DEALER for the
    /// others), announce one frame of _announced bytes and stream up to
    /// _stream bytes of it; then wait up to 5 s for the listener to close.
    inline LargeFrameOutcome SendLargeFrame(int _port, uint64_t _announced,
      uint64_t _stream)
    {
      LargeFrameOutcome out;
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0)
        return out;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(_port));
      inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
      std::string ready;
      char peer[64];
      if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
      {
        close(fd);
        return out;
      }
      // Signature, version 3.0, mechanism NULL, as-server 0, filler.
      std::string greeting(64, '\0');
      greeting[0] = '\xff';
      greeting[9] = '\x7f';
      greeting[10] = '\x03';
      std::memcpy(&greeting[12], "NULL", 4);
      send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
      if (!detail::ReadAll(fd, peer, sizeof(peer)) ||
          !detail::ReadCommand(fd, ready))
      {
        close(fd);
        return out;
      }
      out.handshake = true;

      // A PUB or XPUB socket takes SUB peers; every other listening socket
      // (ROUTER, DEALER) takes a DEALER.
      const std::string type =
        ready.find("PUB") != std::string::npos ? "SUB" : "DEALER";
      std::string props = "\x05READY";
      props += static_cast<char>(11);
      props += "Socket-Type";
      props += std::string(3, '\0');
      props += static_cast<char>(type.size());
      props += type;
      std::string frames;
      frames += '\x04';
      frames += static_cast<char>(props.size());
      frames += props;
      // One long frame: flags 0x02 (long size), eight bytes of size.
      frames += '\x02';
      for (int i = 7; i >= 0; --i)
        frames += static_cast<char>((_announced >> (8 * i)) & 0xff);
      send(fd, frames.data(), frames.size(), MSG_NOSIGNAL);

      std::vector<char> chunk(1 << 20, 'x');
      while (out.streamed < _stream)
      {
        const size_t n = static_cast<size_t>(
          std::min<uint64_t>(chunk.size(), _stream - out.streamed));
        const ssize_t w = send(fd, chunk.data(), n, MSG_NOSIGNAL);
        if (w <= 0)
          break;
        out.streamed += static_cast<uint64_t>(w);
      }
      char c;
      const ssize_t r = recv(fd, &c, 1, 0);
      out.closedByPeer = r == 0 || (r < 0 && errno != EAGAIN &&
        errno != EWOULDBLOCK);
      close(fd);
      return out;
    }
  }
}
#endif
