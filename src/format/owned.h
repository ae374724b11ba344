// Memory the engine owns. Every engine allocation is taken from the
// library's allocator (plat::MemAlloc), which the reliability tests count
// and can make fail, and is given back with plat::MemFree by the one owner
// that holds it: an OwnedArray for a run of plain values (a buffer, a table)
// and an Owned for one object. Both are move-only and release what they
// hold when they go, so an early return frees without a line of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/platform.h"

namespace kor {

// Whether a new allocation is handed out zero-filled or as it comes.
enum class Fill : uint8_t { kAsIs, kZero };

// A run of count values in one allocation, or nothing. Plain values (every
// table and buffer of the files' bytes) come as the fill says and are never
// constructed one by one; values that own something are value-initialised
// when allocated and destroyed before the memory goes.
template <typename T>
class OwnedArray {
  static constexpr bool kPlain = std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>;

 public:
  OwnedArray() = default;
  ~OwnedArray() { Reset(); }
  OwnedArray(OwnedArray &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  OwnedArray &operator=(OwnedArray &&other) noexcept {
    if (this != &other) {
      Reset();
      data_ = std::exchange(other.data_, nullptr);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  OwnedArray(const OwnedArray &) = delete;
  OwnedArray &operator=(const OwnedArray &) = delete;

  // Replaces what this held by a new allocation of count values. False,
  // holding nothing, when the memory cannot be had.
  [[nodiscard]] bool Allocate(size_t count, Fill fill) {
    Reset();
    data_ = static_cast<T *>(plat::MemAlloc(count * sizeof(T), kPlain && fill == Fill::kZero));
    if (data_ == nullptr) return false;
    count_ = count;
    if constexpr (!kPlain) {
      for (size_t i = 0; i < count; ++i) new (data_ + i) T{};
    }
    return true;
  }
  // Changes the allocation to count values, keeping the first ones. False,
  // with the old allocation and its contents kept, when that cannot be done.
  [[nodiscard]] bool Resize(size_t count) {
    static_assert(kPlain, "only plain values move with their allocation");
    auto *resized = static_cast<T *>(plat::MemRealloc(data_, count * sizeof(T)));
    if (resized == nullptr) return false;
    data_ = resized;
    count_ = count;
    return true;
  }
  void Reset() {
    if constexpr (!kPlain) {
      for (size_t i = 0; i < count_; ++i) data_[i].~T();
    }
    if (data_ != nullptr) plat::MemFree(data_);
    data_ = nullptr;
    count_ = 0;
  }

  T *get() const { return data_; }
  T &operator[](size_t i) const { return data_[i]; }
  size_t size() const { return count_; }
  bool empty() const { return data_ == nullptr; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  T *data_ = nullptr;
  size_t count_ = 0;
};

using OwnedBytes = OwnedArray<uint8_t>;

// One object of type T in an allocation of its own, constructed in place
// (value-initialised: the plain members zero) and destroyed before its
// memory is given back. Release hands the object to a longer-lived owner,
// which ends it with Owned<T>::Destroy.
template <typename T>
class Owned {
 public:
  Owned() = default;
  ~Owned() { Destroy(std::exchange(object_, nullptr)); }
  Owned(Owned &&other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Owned &operator=(Owned &&other) noexcept {
    if (this != &other) Destroy(std::exchange(object_, other.release()));
    return *this;
  }
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;

  // A new T; empty when the memory cannot be had.
  [[nodiscard]] static Owned Make() {
    Owned made;
    void *memory = plat::MemAlloc(sizeof(T), true);
    if (memory != nullptr) made.object_ = new (memory) T{};
    return made;
  }
  static void Destroy(T *object) {
    if (object == nullptr) return;
    object->~T();
    plat::MemFree(object);
  }

  T *get() const { return object_; }
  T *operator->() const { return object_; }
  T &operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  [[nodiscard]] T *release() { return std::exchange(object_, nullptr); }

 private:
  T *object_ = nullptr;
};

}  // namespace kor
