// A fixed array of zeros taken from the system as it is: the pages nobody touches are never
// written or even mapped (a std::vector writes every byte). The board's 8 MB of SDRAM and the
// core's table of 4 KB pages are mostly never used, and writing them was most of the start-up.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace ev40::cpu {

template <class T>
class ZeroedArray {
 public:
  explicit ZeroedArray(size_t count)
      : data_(static_cast<T*>(std::calloc(count, sizeof(T)))), size_(count) {
    if (!data_ && count) throw std::bad_alloc();
  }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_.get()[i]; }
  const T& operator[](size_t i) const { return data_.get()[i]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }

 private:
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  std::unique_ptr<T, Free> data_;
  size_t size_;
};

}  // namespace ev40::cpu
