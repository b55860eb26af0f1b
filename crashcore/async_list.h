#pragma once
// A list of fixed-size values that one thread may walk from a signal handler while others change
// it. Writers serialise on a spin lock; readers never lock: they raise the reader count, follow
// the next links from the head and lower the count when done. A node removed while someone reads
// is not freed but kept on a chain of free nodes (still valid memory for a reader standing on it)
// and reused by the next append.
#include <atomic>
#include <cstdint>
#include <type_traits>

template <typename Value>
struct rccrash_async_list {
    // Values that fit a lock-free atomic are stored in one, so a reader standing on a node that a
    // writer reuses sees either the old or the new value, never a torn one.
    static constexpr bool kAtomicValue = std::atomic<Value>::is_always_lock_free;
    using Slot = std::conditional_t<kAtomicValue, std::atomic<Value>, Value>;

    struct node {
        Slot value{};
        std::atomic<node*> prev{nullptr};
        std::atomic<node*> next{nullptr};

        Value get() const {
            if constexpr (kAtomicValue)
                return value.load(std::memory_order_acquire);
            else
                return value;
        }
        void set(const Value& v) {
            if constexpr (kAtomicValue)
                value.store(v, std::memory_order_release);
            else
                value = v;
        }
    };

    std::atomic_flag lock = ATOMIC_FLAG_INIT;
    std::atomic<node*> head{nullptr};
    std::atomic<node*> tail{nullptr};
    std::atomic<int32_t> refcount{0};
    node* free_nodes = nullptr;

    rccrash_async_list() = default;
    rccrash_async_list(const rccrash_async_list&) = delete;
    rccrash_async_list& operator=(const rccrash_async_list&) = delete;
    ~rccrash_async_list() {
        for (node* n = head.load(); n;) {
            node* next = n->next.load();
            delete n;
            n = next;
        }
        for (node* n = free_nodes; n;) {
            node* next = n->next.load();
            delete n;
            n = next;
        }
    }

    void append(const Value& value) {
        lock_writers();
        node* n = take_node();
        n->set(value);
        full_barrier();
        node* old_tail = tail.load();
        if (old_tail) {
            node* expected = nullptr;
            n->prev.store(old_tail);
            old_tail->next.compare_exchange_strong(expected, n);
            tail.store(n);
        } else {
            tail.store(n);
            node* expected = nullptr;
            head.compare_exchange_strong(expected, n);
        }
        unlock_writers();
    }

    void prepend(const Value& value) {
        lock_writers();
        node* n = take_node();
        n->set(value);
        node* old_head = head.load();
        n->prev.store(nullptr);
        n->next.store(old_head);
        if (old_head) {
            old_head->prev.store(n);
            full_barrier();
            head.compare_exchange_strong(old_head, n);
        } else {
            tail.store(n);
            full_barrier();
            node* expected = nullptr;
            head.compare_exchange_strong(expected, n);
        }
        unlock_writers();
    }

    // Removes the first node holding `value`; nothing when there is none. True when this call
    // removed it.
    bool remove(const Value& value) {
        lock_writers();
        node* n = head.load();
        while (n && !(n->get() == value)) n = n->next.load();
        if (n) {
            node* prev = n->prev.load();
            node* next = n->next.load();
            if (prev == nullptr) {
                node* expected = n;
                head.compare_exchange_strong(expected, next);
            } else {
                node* expected = n;
                prev->next.compare_exchange_strong(expected, next);
            }
            if (next)
                next->prev.store(prev);
            else
                tail.store(prev);
            full_barrier();
            if (refcount.load() > 0) {
                // A reader may stand on it: keep it as valid memory on the free chain.
                n->prev.store(nullptr);
                n->next.store(free_nodes);
                free_nodes = n;
            } else {
                delete n;
            }
        }
        unlock_writers();
        return n != nullptr;
    }

    // Readers in progress now. Zero after a removal: no reader can still stand on what was removed
    // (a reader starting later begins at the head and finds it gone).
    int32_t readers() const { return refcount.load(std::memory_order_seq_cst); }

    void set_reading(bool reading) { refcount.fetch_add(reading ? 1 : -1, std::memory_order_seq_cst); }

    // Readers: the first node (current null) or the one after `current`.
    node* next(node* current) const { return current ? current->next.load() : head.load(); }

    // Number of nodes on the free chain (tests).
    int free_count() {
        lock_writers();
        int count = 0;
        for (node* n = free_nodes; n; n = n->next.load()) ++count;
        unlock_writers();
        return count;
    }

  private:
    // A full memory barrier, as a sequentially consistent read-modify-write (which the thread
    // sanitizer understands, unlike a bare fence).
    void full_barrier() { barrier_word.fetch_add(0, std::memory_order_seq_cst); }
    std::atomic<uint32_t> barrier_word{0};

    void lock_writers() {
        while (lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlock_writers() { lock.clear(std::memory_order_release); }
    node* take_node() {
        if (free_nodes) {
            node* n = free_nodes;
            free_nodes = n->next.load();
            n->prev.store(nullptr);
            n->next.store(nullptr);
            return n;
        }
        return new node();
    }
};
