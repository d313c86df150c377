// TrivialArray: a growable array of trivially copyable elements whose room grows through realloc.
//
// A vector that grows copies its elements into fresh room and frees the old: for an array of millions of entries
// (above the allocator's mapping threshold) each step maps new pages, has them zeroed by the system and touches
// them again with the copy, and the old pages go back. Grown through realloc, a mapped block is moved by the
// system instead (its pages are kept), and a block in the heap may grow in place.
// Only what its users need: no element is constructed or destroyed, and the room is never given back but by
// the array's end. Growing throws std::bad_alloc when the room cannot be had (the array is left as it was).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

template <class T>
class TrivialArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "the elements are moved as bytes");

public:
    TrivialArray() = default;
    TrivialArray(const TrivialArray&) = delete;
    TrivialArray& operator=(const TrivialArray&) = delete;
    ~TrivialArray() { free(data_); }

    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

    void clear() { size_ = 0; }
    void reserve(size_t n) {
        if (n <= capacity_) return;
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* grown = realloc(data_, n * sizeof(T));
        if (!grown) throw std::bad_alloc();
        data_ = static_cast<T*>(grown);
        capacity_ = n;
    }
    void push_back(const T& v) {
        if (size_ == capacity_) grow();
        data_[size_++] = v;
    }
    // Places v before the element at i (i <= size()).
    void insert(size_t i, const T& v) {
        if (size_ == capacity_) grow();
        memmove(static_cast<void*>(data_ + i + 1), data_ + i, (size_ - i) * sizeof(T));
        data_[i] = v;
        ++size_;
    }
    // Removes the elements [first, last), keeping the order of the others.
    void erase(size_t first, size_t last) {
        if (first >= last) return;
        memmove(static_cast<void*>(data_ + first), data_ + last, (size_ - last) * sizeof(T));
        size_ -= last - first;
    }

private:
    void grow() { reserve(capacity_ ? 2 * capacity_ : 16); }

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};
