#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <utility>

/// Called about every keepAliveInterval while a long step with no progress of its own runs (listing a large tree,
/// opening each of its files, hashing a password), so that a window can keep handling its events.
using KeepAlive = std::function<void()>;

inline constexpr std::chrono::milliseconds keepAliveInterval{20};

/// Runs `work` and returns its result. With a keepAlive, `work` runs on a thread of its own while this thread calls
/// keepAlive until it is done; `work` must then touch nothing that belongs to this thread (no database connection,
/// no widget). Without one, it runs here.
template <typename Work> auto runKeepingAlive(const KeepAlive& keepAlive, Work&& work) -> decltype(work())
{
    if (!keepAlive) {
        return work();
    }
    auto result = std::async(std::launch::async, std::forward<Work>(work));
    while (result.wait_for(keepAliveInterval) != std::future_status::ready) {
        keepAlive();
    }
    return result.get();
}
