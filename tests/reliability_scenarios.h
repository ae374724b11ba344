// The scenarios that the failure and crash sweeps run: small datasets and
// short sequences of exports that reach every kind of change the engine
// makes to its files (split into a spare slot, growth of the table, removal
// of a group with the shrink of the files, records of several segments,
// notes and dictionary entries, opens and closes, validation and rebuild).
// The driver runs a sequence against one dataset and keeps the model of
// what the dataset may hold in step with the codes the exports return.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "files/map_lock.h"
#include "reliability_harness.h"

namespace reltest {

struct Op {
  enum Kind {
    kCreate, kOpen, kClose, kFlush, kPut, kDelete, kGet,
    kWriteDict, kDeleteDict, kWriteNote, kVal, kFix
  } kind;
  std::string key;
  std::string value;
  int16_t mode = MODE_SHARED_UPDATE;
};

inline Op Open(int16_t mode) { return {Op::kOpen, "", "", mode}; }
inline Op Close() { return {Op::kClose, "", ""}; }
inline Op Flush() { return {Op::kFlush, "", ""}; }
inline Op Put(const std::string &k, const std::string &v) { return {Op::kPut, k, v}; }
inline Op Delete(const std::string &k) { return {Op::kDelete, k, ""}; }
inline Op Get(const std::string &k) { return {Op::kGet, k, ""}; }
inline Op WriteDict(const std::string &k, const std::string &v) { return {Op::kWriteDict, k, v}; }
inline Op DeleteDict(const std::string &k) { return {Op::kDeleteDict, k, ""}; }
inline Op WriteNote(const std::string &k, const std::string &v) { return {Op::kWriteNote, k, v}; }
inline Op Val() { return {Op::kVal, "", ""}; }
inline Op Fix() { return {Op::kFix, "", ""}; }
inline Op Create() { return {Op::kCreate, "", ""}; }

struct Shape {
  int16_t keyLength = 12;
  int16_t groupSize = 1024;
  int16_t initialGroups = 1;
  const char *definitions = "$";
  bool secondary = false;  // the definitions key field 1
};

struct Scenario {
  std::string name;
  Shape shape;
  std::vector<Op> setup;  // run once, without faults, in mode 1
  std::vector<Op> ops;    // run under faults
};

// A record of the shape's layout: packed string fields.
inline std::string Body(const Shape &shape, const std::string &secondary, const std::string &payload) {
  return shape.secondary ? Packed({secondary, payload}) : Packed({payload});
}

// What the driver learned that the model cannot hold.
struct RunNotes {
  std::string wrongAnswer;  // a read that gave a wrong answer, or ""
  bool created = false;     // the create op succeeded
  std::string codes;        // the codes the exports returned, in order
};

// Runs ops against the dataset `name`, keeping `model` in step. Called
// before each export so that a crash copy knows which change was in flight.
class Driver {
 public:
  Driver(const std::string &name, const Shape &shape, Model *model)
      : name_(name), shape_(shape), model_(model) {}
  ~Driver() { CloseIfOpen(); }

  // The change in flight: applied to a copy of the model as uncertain.
  std::function<void(Model *)> inFlight;

  void Run(const std::vector<Op> &ops, RunNotes *notes) {
    for (const Op &op : ops) {
      last_ = -1;
      RunOne(op, notes);
      if (last_ >= 0) notes->codes += " " + std::to_string(last_);
    }
  }
  void CloseIfOpen() {
    if (handle_ != 0) KorClose(&handle_);
    handle_ = 0;
  }
  bool buffered() const { return handle_ != 0 && mode_ == MODE_EXCLUSIVE; }

 private:
  void RunOne(const Op &op, RunNotes *notes) {
    switch (op.kind) {
      case Op::kCreate: {
        Str n(name_), d(shape_.definitions);
        int16_t k = shape_.keyLength, g = shape_.groupSize, i = shape_.initialGroups, o = 0;
        inFlight = nullptr;
        last_ = KorCreate(&n, &k, &g, &i, &o, &d);
        notes->created = last_ == KOR_OK;
        return;
      }
      case Op::kOpen: {
        if (handle_ != 0) return;
        inFlight = nullptr;
        last_ = OpenDataset(name_, op.mode, &handle_);
        if (last_ != KOR_OK) handle_ = 0;
        mode_ = op.mode;
        return;
      }
      case Op::kClose: {
        if (handle_ == 0) return;
        const bool wasBuffered = buffered();
        inFlight = [wasBuffered](Model *m) {
          if (wasBuffered) m->Abandon();
        };
        int16_t code = KorClose(&handle_);
        last_ = code;
        handle_ = 0;
        if (wasBuffered) {
          if (code == KOR_OK) {
            model_->Commit();
          } else {
            model_->Abandon();
          }
        }
        return;
      }
      case Op::kFlush: {
        if (handle_ == 0) return;
        inFlight = nullptr;
        last_ = KorFlush(&handle_);
        if (last_ == KOR_OK && buffered()) model_->Commit();
        return;
      }
      case Op::kPut:
      case Op::kDelete: {
        if (handle_ == 0) return;
        const bool put = op.kind == Op::kPut;
        // Secondary values follow the key's own text, so that a change of
        // the value changes the secondary entry too.
        const Value body = put ? Value(Body(shape_, SecondaryOf(op), op.value)) : Value();
        Track(&model_->records, op.key, body, [&] {
          if (put) {
            Str k(op.key), r(*body);
            int16_t options = PUT_PACKED;
            return KorPut(&handle_, &k, &r, &options);
          }
          Str k(op.key);
          return KorDelete(&handle_, &k);
        }, shape_.secondary);
        return;
      }
      case Op::kGet: {
        if (handle_ == 0) return;
        inFlight = nullptr;
        Str value(op.key), found, primary, record;
        int16_t k = 0, options = GET_FIND | RETURN_PACKED;
        int16_t code = KorGet(&handle_, &k, &options, &value, &found, &primary, &record);
        last_ = code;
        const std::set<Value> allowed = model_->records.Allowed(op.key);
        if (code == KOR_OK && allowed.count(Value(record.bytes())) == 0 && notes->wrongAnswer.empty()) {
          notes->wrongAnswer = "KorGet of " + op.key + " returned a record it does not hold";
        }
        if (code == KOR_NOT_FOUND && allowed.count(Value()) == 0 && notes->wrongAnswer.empty()) {
          notes->wrongAnswer = "KorGet of " + op.key + " reported a stored record as not found";
        }
        return;
      }
      case Op::kWriteDict:
      case Op::kDeleteDict: {
        if (handle_ == 0) return;
        const bool write = op.kind == Op::kWriteDict;
        Track(&model_->dictionary, op.key, write ? Value(op.value) : Value(), [&] {
          Str k(op.key);
          if (!write) return KorDeleteDict(&handle_, &k);
          Str t(op.value);
          return KorWriteDict(&handle_, &k, &t);
        }, false);
        return;
      }
      case Op::kWriteNote: {
        if (handle_ == 0) return;
        Track(&model_->notes, op.key, op.value.empty() ? Value() : Value(op.value), [&] {
          Str k(op.key), t(op.value);
          return KorWriteNote(&handle_, &k, &t);
        }, false);
        return;
      }
      case Op::kVal: {
        inFlight = nullptr;
        Str n(name_), report;
        int16_t flag = 0;
        last_ = KorVal(&n, &report, &flag);
        return;
      }
      case Op::kFix: {
        inFlight = nullptr;
        Str n(name_);
        int16_t mode = 0;
        last_ = KorFix(&n, &mode);
        return;
      }
    }
  }

  std::string SecondaryOf(const Op &op) const {
    return shape_.secondary ? op.value.substr(0, 3) : std::string();
  }

  template <typename Call>
  void Track(Table *table, const std::string &key, const Value &v, Call call, bool secondary) {
    const bool isBuffered = buffered();
    const std::string name = key;
    Table Model::*which = table == &model_->records      ? &Model::records
                          : table == &model_->dictionary ? &Model::dictionary
                                                         : &Model::notes;
    inFlight = [which, name, v, isBuffered, secondary](Model *m) {
      (m->*which).Uncertain(name, v, isBuffered);
      if (secondary) m->looseSecondary.insert(Fold(name));
    };
    int16_t code = call();
    last_ = code;
    if (code == KOR_OK) {
      table->Acknowledge(key, v, isBuffered);
    } else {
      table->Uncertain(key, v, isBuffered);
      if (secondary) model_->looseSecondary.insert(Fold(key));
    }
    inFlight = nullptr;
  }

  std::string name_;
  Shape shape_;
  Model *model_;
  KorHandle handle_ = 0;
  int16_t mode_ = MODE_READ;
  int16_t last_ = -1;
};

// ---- The scenarios ---------------------------------------------------------------

inline std::string Key(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "k%02d", i);
  return text;
}

// Records of `size` payload bytes under k00 .. k(n-1), added in order.
inline std::vector<Op> Fill(int n, size_t size) {
  std::vector<Op> ops;
  for (int i = 0; i < n; ++i) ops.push_back(Put(Key(i), Filler(size, i)));
  return ops;
}

inline std::vector<Op> Join(std::vector<Op> a, const std::vector<Op> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::vector<Scenario> Scenarios() {
  std::vector<Scenario> all;
  Shape spare;  // 1024-byte groups, three spare slots
  spare.initialGroups = 4;
  Shape grow;  // one slot: every split grows the files
  Shape wide = spare;
  wide.definitions = "X12$,$";
  wide.secondary = true;

  // Eight records of 100 bytes nearly fill a group: the next one at the
  // front splits in the first half, one at the end in the second half.
  all.push_back({"put_split", spare, Fill(8, 100),
                 {Open(MODE_SHARED_UPDATE), Put("a01", Filler(100, 40)), Put("k09", Filler(100, 41)),
                  Put("k03", Filler(90, 42)), Close()}});
  all.push_back({"put_grow", grow, Fill(8, 100),
                 {Open(MODE_SHARED_UPDATE), Put("k08", Filler(100, 43)), Put("a01", Filler(100, 44)),
                  Close()}});
  // Four records of 220 bytes to a group: three groups, the middle one
  // emptied (the last group moves into its slot), then the last one (the
  // files shrink back to one group).
  all.push_back({"delete_shrink", grow, Fill(10, 220),
                 {Open(MODE_SHARED_UPDATE), Delete("k04"), Delete("k05"), Delete("k06"),
                  Delete("k07"), Delete("k08"), Delete("k09"), Close()}});
  all.push_back({"multi_segment", spare, Fill(3, 50),
                 {Open(MODE_SHARED_UPDATE), Put("k01", Filler(1500, 45)), Put("k01", Filler(80, 46)),
                  Put("k05", Filler(1200, 47)), Delete("k05"), Close()}});
  all.push_back({"notes_dictionary", spare, Fill(2, 50),
                 {Open(MODE_SHARED_UPDATE), WriteNote("colour", "red"), WriteNote("size", "large"),
                  WriteNote("colour", "dark blue"), WriteNote("size", ""), WriteDict("alpha", "one"),
                  WriteDict("beta", Filler(1200, 48)), DeleteDict("alpha"), Close()}});
  all.push_back({"open_close", spare, Fill(5, 100),
                 {Open(MODE_READ), Get("k03"), Close(), Open(MODE_SHARED_UPDATE), Get("k01"),
                  Get("k04"), Close()}});
  all.push_back({"exclusive_session", spare, Fill(8, 100),
                 {Open(MODE_EXCLUSIVE), Put("a01", Filler(100, 49)), Put("k09", Filler(100, 50)),
                  Delete("k02"), Flush(), Put("k10", Filler(100, 51)), Delete("k04"), Close()}});
  // Flushed and closed only after the sweep's failures are disarmed.
  all.push_back({"exclusive_changes", spare, Fill(8, 100),
                 {Open(MODE_EXCLUSIVE), Put("a01", Filler(100, 49)), Put("k09", Filler(100, 50)), Get("k02"),
                  Delete("k02"), Put("k10", Filler(300, 51)), Delete("k04")}});
  all.push_back({"secondary_keys", wide, Fill(6, 60),
                 {Open(MODE_SHARED_UPDATE), Put("k07", Filler(60, 52)), Put("k02", Filler(60, 53)),
                  Delete("k04"), Close()}});
  all.push_back({"validation", grow, Fill(10, 220), {Val()}});
  all.push_back({"rebuild", grow, Fill(10, 220), {Fix()}});
  return all;
}

// Whether the scenario's operations change the files, so that its sweeps
// must meet at least one write.
inline bool Writes(const Scenario &s) {
  for (const Op &op : s.ops) {
    switch (op.kind) {
      case Op::kOpen: case Op::kClose: case Op::kGet: case Op::kVal: break;
      default: return true;
    }
  }
  return false;
}

// Makes the scenario's dataset at `name`: created, filled in mode 1,
// closed. The model then holds the setup's records.
inline void MakeDataset(const std::string &name, const Scenario &s, Model *model) {
  Str n(name), d(s.shape.definitions);
  int16_t k = s.shape.keyLength, g = s.shape.groupSize, i = s.shape.initialGroups, o = 0;
  ASSERT_EQ(KOR_OK, KorCreate(&n, &k, &g, &i, &o, &d));
  Driver driver(name, s.shape, model);
  RunNotes notes;
  driver.Run(Join({Open(MODE_EXCLUSIVE)}, Join(s.setup, {Close()})), &notes);
}

// A lock that a failed unlock leaves held makes the next climb of the
// ladder wait for it; a short ladder keeps that wait to moments.
inline void ShortLockLadder() {
  kor::gLockSettings.lockRetries = 20;
  kor::gLockSettings.minDelay = 0;
  kor::gLockSettings.timeDelay = 0;
}

}  // namespace reltest
