// TrivialArray: a growable array of trivially copyable elements whose room grows through realloc.
//
// A vector that grows copies its elements into fresh room and frees the old: for an array of millions of entries
// (above the allocator's mapping threshold) each step maps new pages, has them zeroed by the system and touches
// them again with the copy, and the old pages go back. Grown through realloc, a mapped block is moved by the
// system instead (its pages are kept), and a block in the heap may grow in place.
// Only what its users need: no element is destroyed, one is constructed only by emplace_back, and the room is
// never given back but by the array's end (it goes with the array when the array is moved). Growing throws
// std::bad_alloc when the room cannot be had (the array is left as it was). Move-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

template <class T>
class TrivialArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "the elements are moved as bytes");

public:
    TrivialArray() = default;
    TrivialArray(TrivialArray&& other) noexcept { swap(other); }
    TrivialArray& operator=(TrivialArray&& other) noexcept {
        swap(other);
        return *this;
    }
    TrivialArray(const TrivialArray&) = delete;
    TrivialArray& operator=(const TrivialArray&) = delete;
    ~TrivialArray() { free(data_); }
    void swap(TrivialArray& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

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
    T& front() { return data_[0]; }
    const T& front() const { return data_[0]; }
    T& back() { return data_[size_ - 1]; }
    const T& back() const { return data_[size_ - 1]; }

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
    // A value-initialised element added at the end.
    T& emplace_back() {
        if (size_ == capacity_) grow();
        return *new (data_ + size_++) T();
    }
    void pop_back() { --size_; }
    // The room behind the last element (size() < capacity()), filled in place and then added by commitSlot.
    T& slot() { return data_[size_]; }
    void commitSlot() { ++size_; }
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
    void grow() { reserve(capacity_ ? 2 * capacity_ : 64); }

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};
