#pragma once

// Helpers of the transport tests: running coroutines to completion, and host identities made by
// the openssl tool for certificates the program itself never generates.

#include "transport/host_identity.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace loomview::transport::testing {

// Runs the coroutine on a fresh pass of io and returns its value (or rethrows its error).
template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Runs the coroutine on a fresh pass of io and returns its value (or rethrows its error).
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    future.get();
  } else {
    // Through optional, since the future needs a default value of the result type.
    auto future = boost::asio::co_spawn(io, as_optional(std::move(task)), boost::asio::use_future);
    io.restart();
    io.run();
    return std::move(*future.get());
  }
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A P-256 certificate and PKCS#8 key made by the openssl tool in folder, with the given subject and
// -addext extensions (none besides them).
inline SelfSignedIdentity openssl_identity(const std::filesystem::path& folder, const std::string& subject,
                                           const std::vector<std::string>& extensions) {
  auto conf = folder / "req.cnf";
  std::ofstream(conf) << "[req]\ndistinguished_name=dn\n[dn]\n";
  std::string cmd = "(cd '" + folder.string() + "' && openssl req -x509 -config req.cnf -newkey ec " +
                    "-pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -out c.pem -days 2 -subj '" + subject + "'";
  for (const auto& e : extensions) cmd += " -addext '" + e + "'";
  cmd += " && openssl x509 -in c.pem -outform DER -out c.der && openssl pkcs8 -topk8 -nocrypt -in k.pem "
         "-outform DER -out k.der";
  cmd += ") >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return SelfSignedIdentity{file_bytes(folder / "c.der"), file_bytes(folder / "k.der")};
}

}  // namespace loomview::transport::testing
