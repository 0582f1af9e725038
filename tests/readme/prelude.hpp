// The code under test that the README's examples call, as small as they
// let it be, so that every example builds and passes as it is written there
// (extract_examples.py puts them after this header). The examples include
// the runner's public header themselves, or it is included here once.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ryn/test.hpp"

using namespace std::literals;

// Counts the buffers alive; none are.
struct Buffer {
    static int live() { return 0; }
};

// A queue that hands back what it was given first.
template <class T>
class Queue {
public:
    void push(T value) { items_.push_back(std::move(value)); }
    T pop() {
        T front = std::move(items_.front());
        items_.pop_front();
        return front;
    }
    void clear() { items_.clear(); }

private:
    std::deque<T> items_;
};

// A board's port: sends what it is given once it is open.
class Port {
public:
    void open() { open_ = true; }
    void close() { open_ = false; }
    int send(int size) const { return open_ ? size : 0; }

private:
    bool open_ = false;
};

inline int parse(const std::string& text) {
    if (text.empty()) throw std::invalid_argument("empty text");
    return std::stoi(text);
}

inline int compute() { return 42; }

// No board here: the checks that need one skip themselves.
inline bool board_present() { return false; }
inline int port = 3;

inline const std::vector<int> frame{1, 2, 3, 4};
inline const std::chrono::milliseconds latency{1};
inline int lane = 0;
inline double gain = 0.5004;

inline int decode(int i) { return 2 * i; }
inline const int expected[] = {0, 2, 4};

inline bool check_for_leaks = false;
