// Blocking: run a blocking call on the runtime's blocking pool from a coroutine.
//
//   Result<Offset> r = co_await net::Blocking([&] { return store.Append(rec); });
//
// The coroutine resumes on its own executor with fn's result. The executor must belong to a
// Runtime's io_context (every executor handed out by this package does). An exception thrown by
// fn is rethrown in the coroutine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace nerra::net {

namespace internal {
// The blocking pool of the runtime that owns `ex`'s execution context.
boost::asio::thread_pool::executor_type BlockingExecutor(const boost::asio::any_io_executor& ex);
}  // namespace internal

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> Blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto pool = internal::BlockingExecutor(ex);
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(std::exception_ptr)>(
        [pool, ex](auto handler, F f) {
          boost::asio::post(pool, [h = std::move(handler), f = std::move(f), ex]() mutable {
            std::exception_ptr eptr;
            try {
              f();
            } catch (...) {
              eptr = std::current_exception();
            }
            boost::asio::post(ex, [h = std::move(h), eptr]() mutable { std::move(h)(eptr); });
          });
        },
        boost::asio::use_awaitable, std::move(fn));
  } else {
    std::optional<R> out =
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                             void(std::exception_ptr, std::optional<R>)>(
            [pool, ex](auto handler, F f) {
              boost::asio::post(pool, [h = std::move(handler), f = std::move(f), ex]() mutable {
                std::exception_ptr eptr;
                std::optional<R> r;
                try {
                  r.emplace(f());
                } catch (...) {
                  eptr = std::current_exception();
                }
                boost::asio::post(ex, [h = std::move(h), eptr, r = std::move(r)]() mutable {
                  std::move(h)(eptr, std::move(r));
                });
              });
            },
            boost::asio::use_awaitable, std::move(fn));
    co_return std::move(*out);
  }
}

}  // namespace nerra::net
