// MATLAB/Octave function zv_readrecording: rec = zv_readrecording(FILE).
// Loads an MCAP recording (zv_record, OST_RECORD, ost record) into struct
// arrays: the zv_update and zv_getdeviceinfo calls as matrices with one row
// per call, and every other channel as a topic with its messages decoded
// through the schema the file carries. Usage text: zv_readrecording.m.
//
// The file is read twice by chunk: once by the reader's index for the
// counts (so each matrix is made once, at its final size), once for the
// values. Every error carries an identifier "zarvo:...".
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Mcap.hh"
#include "ProtoSchema.hh"
#include "mex.h"
#include "zv_client.h"
#include "zvRecord.pb.h"

#if !defined(MX_HAS_INTERLEAVED_COMPLEX) || !MX_HAS_INTERLEAVED_COMPLEX
#error "build with the interleaved-complex MEX API (MATLAB: -R2018a; Octave: -DMX_HAS_INTERLEAVED_COMPLEX=1)"
#endif

namespace
{
  using google::protobuf::FieldDescriptor;
  using google::protobuf::Message;
  using google::protobuf::Reflection;
  using zarvo::comm::msgs::zvDeviceInfoCall;
  using zarvo::comm::msgs::zvUpdateCall;

  const double kNaN = std::numeric_limits<double>::quiet_NaN();

  /// \brief An N x _cols double matrix, not filled: every value will be
  /// written.
  mxArray *Matrix(size_t _rows, size_t _cols)
  {
    return mxCreateUninitNumericMatrix(_rows, _cols, mxDOUBLE_CLASS, mxREAL);
  }

  /// \brief The same, filled with _fill.
  mxArray *Matrix(size_t _rows, size_t _cols, double _fill)
  {
    mxArray *m = Matrix(_rows, _cols);
    double *p = mxGetDoubles(m);
    for (size_t i = 0; i < _rows * _cols; ++i)
      p[i] = _fill;
    return m;
  }

  /// \brief An N x _cols x _depth double array, not filled.
  mxArray *Cube(size_t _rows, size_t _cols, size_t _depth)
  {
    const mwSize dims[3] = {static_cast<mwSize>(_rows), static_cast<mwSize>(_cols),
      static_cast<mwSize>(_depth)};
    return mxCreateUninitNumericArray(3, dims, mxDOUBLE_CLASS, mxREAL);
  }

  /// \brief The same, filled with _fill.
  mxArray *Cube(size_t _rows, size_t _cols, size_t _depth, double _fill)
  {
    mxArray *m = Cube(_rows, _cols, _depth);
    double *p = mxGetDoubles(m);
    for (size_t i = 0; i < _rows * _cols * _depth; ++i)
      p[i] = _fill;
    return m;
  }

  /// \brief Rows of a wide table gathered a block at a time, then written
  /// down its columns: writing each call's values straight into N-row
  /// column-major matrices would touch one cache line per value. Only the
  /// columns made active are written; a column made active late is written
  /// from the block it became active in (FirstRow says from where).
  class RowBlock
  {
    /// \brief _columns: the first element of each column.
    public: explicit RowBlock(std::vector<double *> _columns)
      : columns(std::move(_columns)), rows(kRows * std::max<size_t>(1, columns.size())),
        first(columns.size(), kNever) {}

    /// \brief The next row to fill: one value per column.
    public: double *Next()
    {
      if (this->pending == kRows)
        this->Flush();
      return &this->rows[this->pending++ * this->columns.size()];
    }

    /// \brief Write column _c from the rows still pending on.
    public: void Activate(size_t _c)
    {
      if (this->first[_c] == kNever)
        this->first[_c] = this->done;
    }

    /// \brief Write the pending rows below those written before.
    public: void Flush()
    {
      const size_t width = this->columns.size();
      for (size_t c = 0; c < width; ++c)
      {
        if (this->first[c] == kNever)
          continue;
        double *to = this->columns[c] + this->done;
        for (size_t r = 0; r < this->pending; ++r)
          to[r] = this->rows[r * width + c];
      }
      this->done += this->pending;
      this->pending = 0;
    }

    /// \brief The first row column _c was written from (kNever: not
    /// written at all).
    public: size_t FirstRow(size_t _c) const { return this->first[_c]; }

    public: size_t Width() const { return this->columns.size(); }

    public: static constexpr size_t kNever = static_cast<size_t>(-1);
    private: static constexpr size_t kRows = 64;
    private: std::vector<double *> columns;
    private: std::vector<double> rows;
    private: std::vector<size_t> first;
    private: size_t pending = 0;
    private: size_t done = 0;
  };

  /// \brief _n NaNs at _to (a value the call did not have); returns where
  /// the next field goes.
  double *Missing(double *_to, size_t _n)
  {
    for (size_t j = 0; j < _n; ++j)
      _to[j] = kNaN;
    return _to + _n;
  }

  /// \brief Entries of _values (at most _width) into _to[0.._width-1],
  /// zeros after them, as zv_update gives a reply's missing entries.
  /// Returns where the next field goes.
  template<typename Values> double *Put(double *_to, const Values &_values,
    int _width)
  {
    const int n = std::min(_values.size(), _width);
    for (int j = 0; j < n; ++j)
      _to[j] = _values.Get(j);
    for (int j = n; j < _width; ++j)
      _to[j] = 0;
    return _to + _width;
  }

  /// \brief The x of every unit, then every y, then every z (the layers
  /// of an N x W x 3 array), zeros for units the reply lacks.
  template<typename Units> double *PutUnits(double *_to, const Units &_units,
    int _width)
  {
    const int n = std::min(_units.size(), _width);
    for (int k = 0; k < 3; ++k)
    {
      for (int j = 0; j < _width; ++j)
      {
        if (j >= n)
        {
          *_to++ = 0;
          continue;
        }
        const auto &u = _units.Get(j);
        *_to++ = k == 0 ? u.x() : (k == 1 ? u.y() : u.z());
      }
    }
    return _to;
  }

  /// \brief The columns every call table starts with.
  struct CallColumns
  {
    double *time;
    double *duration;
    double *status;
    double *outcome;
    double *target;
    mxArray *reason;
  };

  /// \brief Field names and their arrays of one call table, in order.
  struct Table
  {
    std::vector<const char *> names;
    std::vector<mxArray *> values;

    double *Add(const char *_name, mxArray *_m)
    {
      this->names.push_back(_name);
      this->values.push_back(_m);
      return mxGetDoubles(_m);
    }

    CallColumns Common(size_t _n)
    {
      CallColumns c;
      c.time = this->Add("time", Matrix(_n, 1, kNaN));
      c.duration = this->Add("duration", Matrix(_n, 1, kNaN));
      c.status = this->Add("status", Matrix(_n, 1, kNaN));
      c.outcome = this->Add("outcome", Matrix(_n, 1, kNaN));
      c.target = this->Add("target", Matrix(_n, 1, kNaN));
      c.reason = mxCreateCellMatrix(_n, 1);
      this->names.push_back("reason");
      this->values.push_back(c.reason);
      return c;
    }

    mxArray *Struct()
    {
      mxArray *s = mxCreateStructMatrix(1, 1, static_cast<int>(this->names.size()),
        this->names.data());
      for (size_t i = 0; i < this->values.size(); ++i)
        mxSetFieldByNumber(s, 0, static_cast<int>(i), this->values[i]);
      return s;
    }
  };

  template<typename Call> void Common(const CallColumns &_c, size_t _i,
    const Call &_call, double _start)
  {
    _c.time[_i] = static_cast<double>(_call.start_ns()) * 1e-9 - _start;
    _c.duration[_i] = static_cast<double>(_call.end_ns() - _call.start_ns()) * 1e-9;
    _c.outcome[_i] = _call.outcome();
    _c.status[_i] = _call.outcome() == 0 ? 0.0 : -1.0;
    _c.target[_i] = _call.target();
    // An empty reason stays [] in the cell: a call that succeeded costs no
    // array.
    if (!_call.reason().empty())
      mxSetCell(_c.reason, _i, mxCreateString(_call.reason().c_str()));
  }

  /// \brief A decoded topic message as a MATLAB value: a struct with one
  /// field per protobuf field (absent ones []), numbers as double, bools
  /// as logical, text as char, bytes as uint8, repeated values as rows
  /// (repeated messages as struct rows).
  mxArray *ToMx(const Message &_m);

  mxArray *Scalar(const Message &_m, const Reflection *_r, const FieldDescriptor *_f)
  {
    switch (_f->cpp_type())
    {
      case FieldDescriptor::CPPTYPE_INT32: return mxCreateDoubleScalar(_r->GetInt32(_m, _f));
      case FieldDescriptor::CPPTYPE_INT64: return mxCreateDoubleScalar(static_cast<double>(_r->GetInt64(_m, _f)));
      case FieldDescriptor::CPPTYPE_UINT32: return mxCreateDoubleScalar(_r->GetUInt32(_m, _f));
      case FieldDescriptor::CPPTYPE_UINT64: return mxCreateDoubleScalar(static_cast<double>(_r->GetUInt64(_m, _f)));
      case FieldDescriptor::CPPTYPE_DOUBLE: return mxCreateDoubleScalar(_r->GetDouble(_m, _f));
      case FieldDescriptor::CPPTYPE_FLOAT: return mxCreateDoubleScalar(_r->GetFloat(_m, _f));
      case FieldDescriptor::CPPTYPE_BOOL: return mxCreateLogicalScalar(_r->GetBool(_m, _f));
      case FieldDescriptor::CPPTYPE_ENUM: return mxCreateDoubleScalar(_r->GetEnumValue(_m, _f));
      case FieldDescriptor::CPPTYPE_STRING:
      {
        const std::string s = _r->GetString(_m, _f);
        if (_f->type() == FieldDescriptor::TYPE_BYTES)
        {
          mxArray *b = mxCreateNumericMatrix(1, s.size(), mxUINT8_CLASS, mxREAL);
          std::copy(s.begin(), s.end(), static_cast<char *>(mxGetData(b)));
          return b;
        }
        return mxCreateString(s.c_str());
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: return ToMx(_r->GetMessage(_m, _f));
    }
    return nullptr;
  }

  mxArray *Repeated(const Message &_m, const Reflection *_r, const FieldDescriptor *_f)
  {
    const int n = _r->FieldSize(_m, _f);
    if (_f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE ||
        _f->cpp_type() == FieldDescriptor::CPPTYPE_STRING)
    {
      mxArray *cells = mxCreateCellMatrix(1, n);
      for (int i = 0; i < n; ++i)
      {
        if (_f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
          mxSetCell(cells, i, ToMx(_r->GetRepeatedMessage(_m, _f, i)));
        else
          mxSetCell(cells, i, mxCreateString(_r->GetRepeatedString(_m, _f, i).c_str()));
      }
      return cells;
    }
    mxArray *row = mxCreateDoubleMatrix(1, n, mxREAL);
    double *p = mxGetDoubles(row);
    for (int i = 0; i < n; ++i)
    {
      switch (_f->cpp_type())
      {
        case FieldDescriptor::CPPTYPE_INT32: p[i] = _r->GetRepeatedInt32(_m, _f, i); break;
        case FieldDescriptor::CPPTYPE_INT64: p[i] = static_cast<double>(_r->GetRepeatedInt64(_m, _f, i)); break;
        case FieldDescriptor::CPPTYPE_UINT32: p[i] = _r->GetRepeatedUInt32(_m, _f, i); break;
        case FieldDescriptor::CPPTYPE_UINT64: p[i] = static_cast<double>(_r->GetRepeatedUInt64(_m, _f, i)); break;
        case FieldDescriptor::CPPTYPE_DOUBLE: p[i] = _r->GetRepeatedDouble(_m, _f, i); break;
        case FieldDescriptor::CPPTYPE_FLOAT: p[i] = _r->GetRepeatedFloat(_m, _f, i); break;
        case FieldDescriptor::CPPTYPE_BOOL: p[i] = _r->GetRepeatedBool(_m, _f, i); break;
        case FieldDescriptor::CPPTYPE_ENUM: p[i] = _r->GetRepeatedEnumValue(_m, _f, i); break;
        default: p[i] = kNaN; break;
      }
    }
    return row;
  }

  mxArray *ToMx(const Message &_m)
  {
    const auto *d = _m.GetDescriptor();
    const Reflection *r = _m.GetReflection();
    std::vector<const char *> names;
    for (int i = 0; i < d->field_count(); ++i)
      names.push_back(d->field(i)->name().c_str());
    mxArray *s = mxCreateStructMatrix(1, 1, static_cast<int>(names.size()), names.data());
    for (int i = 0; i < d->field_count(); ++i)
    {
      const FieldDescriptor *f = d->field(i);
      if (f->is_repeated())
        mxSetFieldByNumber(s, 0, i, Repeated(_m, r, f));
      else if (r->HasField(_m, f))
        mxSetFieldByNumber(s, 0, i, Scalar(_m, r, f));
    }
    return s;
  }

  /// \brief What the reading gathers per topic channel.
  struct Topic
  {
    std::string topic;
    std::string type;
    std::unique_ptr<Message> prototype;
    std::vector<double> times;
    std::vector<mxArray *> messages;
  };

}

//////////////////////////////////////////////////
/// \brief The whole recording at _path as the value of zv_readrecording,
/// or null with _error set.
static mxArray *Load(const std::string &_path, std::string &_error)
{
  zarvo::record::McapReader reader;
  if (!reader.Open(_path, _error))
    return nullptr;

  // Counts per kind of channel, from the file's statistics.
  enum Kind { kUpdate, kInfo, kTopic };
  std::map<uint16_t, Kind> kinds;
  std::map<uint16_t, size_t> topicOf;
  std::vector<Topic> topics;
  zarvo::record::SchemaTypes types;
  size_t updates = 0;
  size_t infos = 0;
  for (const auto &entry : reader.Channels())
  {
    const auto &ch = entry.second;
    const auto s = reader.Schemas().find(ch.schemaId);
    const std::string type = s == reader.Schemas().end() ? "" : s->second.name;
    const auto counted = reader.Stats().channelMessageCounts.find(ch.id);
    const size_t count = counted == reader.Stats().channelMessageCounts.end() ? 0 :
      static_cast<size_t>(counted->second);
    if (type == zvUpdateCall::descriptor()->full_name())
    {
      kinds[ch.id] = kUpdate;
      updates += count;
    }
    else if (type == zvDeviceInfoCall::descriptor()->full_name())
    {
      kinds[ch.id] = kInfo;
      infos += count;
    }
    else
    {
      kinds[ch.id] = kTopic;
      topicOf[ch.id] = topics.size();
      topics.emplace_back();
      Topic &t = topics.back();
      t.topic = ch.topic;
      t.type = type;
      if (s != reader.Schemas().end() && s->second.encoding == zarvo::record::kProtobuf)
        t.prototype = types.New(s->second.name, s->second.data);
      t.times.reserve(count);
      t.messages.reserve(count);
    }
  }
  const double start = static_cast<double>(reader.Stats().messageStartTime) * 1e-9;

  Table update;
  const CallColumns uc = update.Common(updates);
  // Each field is as wide as its widest entry in the file (the device's
  // counts), so that a long recording of a small device stays small. The
  // arrays are made 32 wide, their columns written only once some entry
  // needs them (the pages of the others are never touched), then cut to
  // their width at the end.
  enum { kCommandFields = 4, kSensorFields = 6, kFields = 12 };
  const char *wideNames[kFields] = {"ref_pos", "ref_vel", "gain_pos", "gain_vel",
    "motor_pos", "motor_vel", "motor_torque", "joint_pos", "joint_vel",
    "contact", "IMU_linacc", "IMU_angvel"};
  int width[kFields] = {0};
  mxArray *wideArrays[kFields];
  size_t firstColumn[kFields];
  std::vector<double *> wide;
  for (int f = 0; f < kFields; ++f)
  {
    const bool unit = f >= kCommandFields + kSensorFields;
    wideArrays[f] = unit ? Cube(updates, ZV_CAPACITY, 3) : Matrix(updates, ZV_CAPACITY);
    double *m = update.Add(wideNames[f], wideArrays[f]);
    firstColumn[f] = wide.size();
    for (int k = 0; k < (unit ? 3 : 1); ++k)
      for (int j = 0; j < ZV_CAPACITY; ++j)
        wide.push_back(m + (j + k * ZV_CAPACITY) * updates);
  }
  RowBlock block(std::move(wide));
  // Whether each call had a command and a reply: the rows of a column
  // made active late get 0 (an entry the reply lacked) or NaN (no reply).
  std::vector<bool> hadCommand(updates, false);
  std::vector<bool> hadReply(updates, false);
  const auto widen = [&](int _f, int _n)
    {
      const int n = std::min(_n, ZV_CAPACITY);
      if (n <= width[_f])
        return;
      const bool unit = _f >= kCommandFields + kSensorFields;
      for (int k = 0; k < (unit ? 3 : 1); ++k)
        for (int j = width[_f]; j < n; ++j)
          block.Activate(firstColumn[_f] + k * ZV_CAPACITY + j);
      width[_f] = n;
    };

  Table info;
  const CallColumns ic = info.Common(infos);
  const char *countNames[] = {"nmotor", "njoint", "ncontactsensor", "nIMU"};
  double *counts[4];
  for (int f = 0; f < 4; ++f)
    counts[f] = info.Add(countNames[f], Matrix(infos, 1, kNaN));
  double *limit = info.Add("limit", Cube(infos, ZV_CAPACITY, 2, kNaN));

  size_t u = 0;
  size_t d = 0;
  zvUpdateCall call;
  zvDeviceInfoCall infoCall;
  const size_t U = updates;
  const size_t D = infos;
  const bool read = reader.ForEachMessage([&](const zarvo::record::MessageView &_m)
    {
      const auto kind = kinds.find(_m.channelId);
      if (kind == kinds.end())
        return true;
      if (kind->second == kUpdate)
      {
        // A file whose statistics undercount has no room for more.
        if (u >= U || !call.ParseFromArray(_m.data, static_cast<int>(_m.size)))
          return true;
        Common(uc, u, call, start);
        double *row = block.Next();
        const auto &c = call.command();
        if (call.has_command())
        {
          hadCommand[u] = true;
          widen(0, c.ref_pos_size());
          widen(1, c.ref_vel_size());
          widen(2, c.gain_pos_size());
          widen(3, c.gain_vel_size());
          row = Put(row, c.ref_pos(), ZV_CAPACITY);
          row = Put(row, c.ref_vel(), ZV_CAPACITY);
          row = Put(row, c.gain_pos(), ZV_CAPACITY);
          row = Put(row, c.gain_vel(), ZV_CAPACITY);
        }
        else
          row = Missing(row, 4 * ZV_CAPACITY);
        const auto &r = call.reply();
        if (call.has_reply())
        {
          hadReply[u] = true;
          widen(4, r.motor_pos_size());
          widen(5, r.motor_vel_size());
          widen(6, r.motor_torque_size());
          widen(7, r.joint_pos_size());
          widen(8, r.joint_vel_size());
          widen(9, r.contact_size());
          widen(10, r.imu_linacc_size());
          widen(11, r.imu_angvel_size());
          row = Put(row, r.motor_pos(), ZV_CAPACITY);
          row = Put(row, r.motor_vel(), ZV_CAPACITY);
          row = Put(row, r.motor_torque(), ZV_CAPACITY);
          row = Put(row, r.joint_pos(), ZV_CAPACITY);
          row = Put(row, r.joint_vel(), ZV_CAPACITY);
          row = Put(row, r.contact(), ZV_CAPACITY);
          row = PutUnits(row, r.imu_linacc(), ZV_CAPACITY);
          PutUnits(row, r.imu_angvel(), ZV_CAPACITY);
        }
        else
          Missing(row, 12 * ZV_CAPACITY);
        ++u;
      }
      else if (kind->second == kInfo)
      {
        if (d >= D || !infoCall.ParseFromArray(_m.data, static_cast<int>(_m.size)))
          return true;
        Common(ic, d, infoCall, start);
        if (infoCall.has_reply())
        {
          const auto &r = infoCall.reply();
          counts[0][d] = r.nmotor();
          counts[1][d] = r.njoint();
          counts[2][d] = r.ncontactsensor();
          counts[3][d] = r.nimu();
          const size_t plane = D * ZV_CAPACITY;
          for (int j = 0; j < ZV_CAPACITY; ++j)
          {
            const bool has = j < r.limit_size();
            limit[d + j * D] = has ? r.limit(j).minimum() : 0;
            limit[d + j * D + plane] = has ? r.limit(j).maximum() : 0;
          }
        }
        ++d;
      }
      else
      {
        Topic &t = topics[topicOf[_m.channelId]];
        t.times.push_back(static_cast<double>(_m.logTime) * 1e-9 - start);
        if (t.prototype && t.prototype->ParseFromArray(_m.data, static_cast<int>(_m.size)))
        {
          t.messages.push_back(ToMx(*t.prototype));
        }
        else
        {
          // No schema to decode with: the bytes as they are.
          mxArray *b = mxCreateNumericMatrix(1, _m.size, mxUINT8_CLASS, mxREAL);
          std::copy(_m.data, _m.data + _m.size, static_cast<char *>(mxGetData(b)));
          t.messages.push_back(b);
        }
      }
      return true;
    }, _error);
  if (!read)
    return nullptr;
  // Rows the statistics counted but no message filled (one that did not
  // parse) stay NaN.
  for (; u < U; ++u)
    Missing(block.Next(), block.Width());
  block.Flush();
  // The rows above where each column was first written, then the cut to
  // each field's width.
  for (int f = 0; f < kFields; ++f)
  {
    const bool unit = f >= kCommandFields + kSensorFields;
    const std::vector<bool> &had = f < kCommandFields ? hadCommand : hadReply;
    double *m = mxGetDoubles(wideArrays[f]);
    for (int k = 0; k < (unit ? 3 : 1); ++k)
    {
      for (int j = 0; j < width[f]; ++j)
      {
        const size_t from = block.FirstRow(firstColumn[f] + k * ZV_CAPACITY + j);
        double *column = m + (j + k * ZV_CAPACITY) * U;
        for (size_t i = 0; i < from && i < U; ++i)
          column[i] = had[i] ? 0.0 : kNaN;
      }
    }
    if (!unit)
    {
      mxSetN(wideArrays[f], width[f]);
      continue;
    }
    // Layer k moves from k * 32 columns in to k * width.
    for (int k = 1; k < 3; ++k)
      std::memmove(m + k * width[f] * U, m + k * ZV_CAPACITY * U,
        sizeof(double) * width[f] * U);
    const mwSize dims[3] = {static_cast<mwSize>(U), width[f], 3};
    mxSetDimensions(wideArrays[f], dims, 3);
  }

  const char *topicFields[] = {"topic", "type", "time", "messages"};
  mxArray *topicArray = mxCreateStructMatrix(topics.size(), 1, 4, topicFields);
  for (size_t k = 0; k < topics.size(); ++k)
  {
    Topic &t = topics[k];
    mxSetFieldByNumber(topicArray, k, 0, mxCreateString(t.topic.c_str()));
    mxSetFieldByNumber(topicArray, k, 1, mxCreateString(t.type.c_str()));
    mxArray *times = mxCreateDoubleMatrix(t.times.size(), 1, mxREAL);
    std::copy(t.times.begin(), t.times.end(), mxGetDoubles(times));
    mxSetFieldByNumber(topicArray, k, 2, times);
    mxArray *messages = mxCreateCellMatrix(t.messages.size(), 1);
    for (size_t i = 0; i < t.messages.size(); ++i)
      mxSetCell(messages, i, t.messages[i]);
    mxSetFieldByNumber(topicArray, k, 3, messages);
  }

  const char *fields[] = {"file", "start", "cutoff", "note", "update",
    "deviceinfo", "topics"};
  mxArray *out = mxCreateStructMatrix(1, 1, 7, fields);
  mxSetFieldByNumber(out, 0, 0, mxCreateString(_path.c_str()));
  mxSetFieldByNumber(out, 0, 1, mxCreateDoubleScalar(start));
  mxSetFieldByNumber(out, 0, 2, mxCreateLogicalScalar(reader.CutOff()));
  mxSetFieldByNumber(out, 0, 3, mxCreateString(reader.CutOffNote().c_str()));
  mxSetFieldByNumber(out, 0, 4, update.Struct());
  mxSetFieldByNumber(out, 0, 5, info.Struct());
  mxSetFieldByNumber(out, 0, 6, topicArray);
  return out;
}

//////////////////////////////////////////////////
void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
  if (nrhs != 1 || !mxIsChar(prhs[0]))
    mexErrMsgIdAndTxt("zarvo:readUsage",
      "zv_readrecording: expects one file name: rec = zv_readrecording(FILE)");
  if (nlhs > 1)
    mexErrMsgIdAndTxt("zarvo:tooManyOutputs", "zv_readrecording: one output");

  // Everything that needs a destructor lives in this block, so that it is
  // gone before an error is raised (which does not return).
  char why[1024] = {0};
  mxArray *out = nullptr;
  {
    char *name = mxArrayToString(prhs[0]);
    const std::string path = name ? name : "";
    mxFree(name);
    std::string error;
    out = Load(path, error);
    if (!out)
      std::snprintf(why, sizeof(why), "%s", error.c_str());
  }
  if (!out)
    mexErrMsgIdAndTxt("zarvo:readRecording", "zv_readrecording: %s", why);
  if (mxIsLogicalScalarTrue(mxGetField(out, 0, "cutoff")))
  {
    char *note = mxArrayToString(mxGetField(out, 0, "note"));
    mexWarnMsgIdAndTxt("zarvo:recordingCutOff",
      "zv_readrecording: the recording was cut off (%s); read up to its last "
      "complete chunk", note ? note : "");
    mxFree(note);
  }
  plhs[0] = out;
}
