/*
 * Sends and reads multipart ZeroMQ messages of four kinds: data, control, request and response.
 * The Read methods share ReadAll, which fills a fixed array of frames by polling or by a timed
 * wait and reports a wrong part count as a status. Fields are found by position alone, so the
 * order in a Send and the indices in Code, Result and AnswerTo must change together. A request
 * that was read is turned into its response by AnswerTo, which takes frames out of it, and that
 * response is then sent by its own Send.
 */
#include "NodeWire.hh"

#include <zmq_addon.hpp>

#include <cerrno>
#include <stdexcept>

namespace ostrand
{
  namespace transport
  {
    namespace wire
    {
      namespace
      {
        /// The one result frame of a successful call, and of a failed one.
        const char ResultOk[] = "1";
        const char ResultFailed[] = "0";

        /// Longest code text that is read as a number (fits an int).
        constexpr size_t MaxCodeDigits = 9;

        /// \brief Every frame as a buffer over the caller's bytes.
        template<size_t N>
        bool SendBuffers(zmq::socket_t &_socket,
          const std::array<zmq::const_buffer, N> &_frames,
          const zmq::send_flags _flags)
        {
          // The result is empty when ZeroMQ reports EAGAIN, which becomes false here; other errors
          // leave as zmq::error_t.
          return zmq::send_multipart(_socket, _frames, _flags).has_value();
        }

        /// \brief send_multipart with a not-routable peer told apart.
        template<typename Range>
        SendStatus SendRouted(zmq::socket_t &_socket, Range &_frames)
        {
          // A ROUTER socket with mandatory routing raises EHOSTUNREACH when the first frame names
          // a peer it can't reach. That becomes a status, so callers can tell it from a full
          // queue; other errors still throw.
          try
          {
            return zmq::send_multipart(_socket, _frames,
              zmq::send_flags::dontwait) ? SendStatus::Sent : SendStatus::Full;
          }
          catch (const zmq::error_t &_e)
          {
            if (_e.num() == EHOSTUNREACH)
              return SendStatus::NotRoutable;
            throw;
          }
        }

        template<size_t N>
        ReadResult ReadAll(zmq::socket_t &_socket,
          std::array<zmq::message_t, N> &_frames, const int _waitMs)
        {
          // Zero and negative waits both mean a single poll. A -1 therefore does not wait forever,
          // as it would if it reached rcvtimeo.
          return _waitMs > 0 ?
            ReadFramesWaiting(_socket, _frames.data(), N, _waitMs) :
            ReadFrames(_socket, _frames.data(), N);
        }
      }

      //////////////////////////////////////////////////
      ReadResult ReadFrames(zmq::socket_t &_socket, zmq::message_t *_frames,
        const size_t _n)
      {
        ReadResult result;
        try
        {
          // The parts of a multipart message arrive together, so after the
          // first one the rest are there already and dontwait never cuts a
          // message.
          const auto count = zmq::recv_multipart_n(_socket, _frames, _n,
            zmq::recv_flags::dontwait);
          // No message is waiting: the result goes back as it was constructed.
          if (!count)
            return result;
          result.frames = *count;
          // A message that is too short leaves the last entries of _frames untouched, so they may
          // still hold parts of an earlier read. Use the frames only after Ok.
          result.status = *count == _n ? ReadStatus::Ok : ReadStatus::BadCount;
          return result;
        }
        catch (const std::runtime_error &)
        {
          // More parts than _n (zmq::error_t is no runtime_error, so it
          // passes): recv_multipart_n stops before the first extra one. Read the rest, so the next read starts at a message.
        }
        // Exactly _n parts were stored before the throw, so counting goes on from there. With _n =
        // 3 and a message of five parts, the loop below drops two and frames ends at 5.
        result.frames = _n;
        result.status = ReadStatus::BadCount;
        // rcvmore speaks of the part received last, so it turns false once the final part has been
        // read.
        while (_socket.get(zmq::sockopt::rcvmore))
        {
          zmq::message_t extra;
          if (!_socket.recv(extra, zmq::recv_flags::dontwait))
            break;
          ++result.frames;
        }
        return result;
      }

      //////////////////////////////////////////////////
      ReadResult ReadFramesWaiting(zmq::socket_t &_socket,
        zmq::message_t *_frames, const size_t _n, const int _waitMs)
      {
        ReadResult result;
        // Keeps the access to _frames[0] below within the array.
        if (_n == 0)
          return result;
        // The timeout stays set on the socket after this call and holds for later blocking
        // receives too; dontwait reads ignore it.
        _socket.set(zmq::sockopt::rcvtimeo, _waitMs);
        try
        {
          if (!_socket.recv(_frames[0]))
            return result;
        }
        catch (const zmq::error_t &_e)
        {
          // A signal that interrupts the wait counts as no message, just like a timeout, so the
          // caller may get control back before _waitMs is over.
          if (_e.num() == EINTR)
            return result;
          throw;
        }
        // The rest of the message came with its first part.
        size_t count = 1;
        bool more = _frames[0].more();
        // Stops at the last part or at a full array, whichever comes first. If more is still true
        // afterwards, the message is longer than _n.
        for (; more && count < _n; ++count)
        {
          if (!_socket.recv(_frames[count], zmq::recv_flags::dontwait))
            break;
          more = _frames[count].more();
        }
        // Parts beyond _n are read and dropped, so the next read starts at
        // a message.
        while (more)
        {
          zmq::message_t extra;
          if (!_socket.recv(extra, zmq::recv_flags::dontwait))
            break;
          more = extra.more();
          ++count;
        }
        // Dropped parts are counted as well: for _n = 3, two parts give 2 and five parts give 5,
        // both BadCount.
        result.frames = count;
        result.status = count == _n ? ReadStatus::Ok : ReadStatus::BadCount;
        return result;
      }

      //////////////////////////////////////////////////
      ReadResult DataMessage::Read(zmq::socket_t &_socket,
        const int _waitMs)
      {
        return ReadAll(_socket, this->frames, _waitMs);
      }

      //////////////////////////////////////////////////
      bool DataMessage::Send(zmq::socket_t &_socket, const std::string &_topic,
        const std::string &_sender, const std::string &_data)
      {
        const std::array<zmq::const_buffer, FrameCount> frames = {
          zmq::buffer(_topic), zmq::buffer(_sender), zmq::buffer(_data)};
        // Without dontwait this call may block while the socket's queue is full, unlike
        // ControlMessage::Send, which returns false at once.
        return SendBuffers(_socket, frames, zmq::send_flags::none);
      }

      //////////////////////////////////////////////////
      bool DataMessage::Send(zmq::socket_t &_socket, const std::string &_topic,
        const std::string &_sender, zmq::message_t &&_data)
      {
        // Topic and sender are short and copied; the data frame, which may
        // be large, is handed over whole.
        if (!_socket.send(zmq::buffer(_topic), zmq::send_flags::sndmore))
          return false;
        if (!_socket.send(zmq::buffer(_sender), zmq::send_flags::sndmore))
          return false;
        // As a named parameter _data is an lvalue, so the overload taking message_t & runs. It
        // empties the message on success and leaves the content with the caller when the send
        // fails.
        return _socket.send(_data, zmq::send_flags::none).has_value();
      }

      //////////////////////////////////////////////////
      ReadResult ControlMessage::Read(zmq::socket_t &_socket,
        const int _waitMs)
      {
        return ReadAll(_socket, this->frames, _waitMs);
      }

      //////////////////////////////////////////////////
      bool ControlMessage::Code(int &_code) const
      {
        // Needs a prior Read that returned Ok, since the code text is the fourth frame.
        const std::string_view text = View(this->frames[3]);
        // Nine digits reach at most 999999999, below the 2147483647 of a 32-bit int, so the sum
        // below can't overflow.
        if (text.empty() || text.size() > MaxCodeDigits)
          return false;
        int value = 0;
        for (const char c : text)
        {
          // Signs and spaces are refused too: "-1" fails, while "007" gives 7.
          if (c < '0' || c > '9')
            return false;
          // For "42" value goes from 0 to 4 and then to 4 * 10 + 2 = 42.
          value = value * 10 + (c - '0');
        }
        // Written only after the whole text has passed, so _code keeps its old value on false.
        _code = value;
        return true;
      }

      //////////////////////////////////////////////////
      bool ControlMessage::Send(zmq::socket_t &_socket,
        const std::string &_topic, const std::string &_processUuid,
        const std::string &_nodeUuid, const int _code)
      {
        // A code has a few digits: the text stays in the string's own
        // buffer.
        const std::string code = std::to_string(_code);
        // The buffers only point at the strings, so code has to be a named local that outlives the
        // send.
        const std::array<zmq::const_buffer, FrameCount> frames = {
          zmq::buffer(_topic), zmq::buffer(_processUuid),
          zmq::buffer(_nodeUuid), zmq::buffer(code)};
        return SendBuffers(_socket, frames, zmq::send_flags::dontwait);
      }

      //////////////////////////////////////////////////
      ReadResult RequestMessage::Read(zmq::socket_t &_socket,
        const int _waitMs)
      {
        return ReadAll(_socket, this->frames, _waitMs);
      }

      //////////////////////////////////////////////////
      SendStatus RequestMessage::Send(zmq::socket_t &_socket,
        const std::string &_responderId, const std::string &_topic,
        const std::string &_sender, const std::string &_senderId,
        const std::string &_nodeUuid, const std::string &_reqUuid,
        const std::string &_data)
      {
        // The responder id comes first because a ROUTER socket takes the first frame as the peer's
        // address. AnswerTo later picks topic, sender id, node UUID and request UUID at positions
        // 1, 3, 4 and 5.
        const std::array<zmq::const_buffer, FrameCount> frames = {
          zmq::buffer(_responderId), zmq::buffer(_topic),
          zmq::buffer(_sender), zmq::buffer(_senderId),
          zmq::buffer(_nodeUuid), zmq::buffer(_reqUuid), zmq::buffer(_data)};
        return SendRouted(_socket, frames);
      }

      //////////////////////////////////////////////////
      ReadResult ResponseMessage::Read(zmq::socket_t &_socket,
        const int _waitMs)
      {
        return ReadAll(_socket, this->frames, _waitMs);
      }

      //////////////////////////////////////////////////
      bool ResponseMessage::Result() const
      {
        // Any content other than exactly "1", an empty frame included, counts as failure.
        return View(this->frames[5]) == ResultOk;
      }

      //////////////////////////////////////////////////
      ResponseMessage ResponseMessage::AnswerTo(RequestMessage &_request,
        const std::string &_reply, const bool _result)
      {
        // The sender id of the request moves to the front, where it addresses the answer. The four
        // moved frames are empty in _request afterwards, so read them before this call; frames 0,
        // 2 and 6 stay. The reply is copied, and the result frame is one byte without the
        // terminating zero, which is what Result compares with.
        ResponseMessage answer;
        answer.frames = {
          std::move(_request.frames[3]), std::move(_request.frames[1]),
          std::move(_request.frames[4]), std::move(_request.frames[5]),
          zmq::message_t(_reply.data(), _reply.size()),
          zmq::message_t(_result ? ResultOk : ResultFailed, 1)};
        return answer;
      }

      //////////////////////////////////////////////////
      SendStatus ResponseMessage::Send(zmq::socket_t &_socket)
      {
        // These are messages, not buffers over strings, so a successful send empties them and the
        // same object can't be sent twice. After Full they are still in place for another try.
        return SendRouted(_socket, this->frames);
      }
    }
  }
}
