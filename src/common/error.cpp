/*
 * Flattens an error and its causes by following cause() until it is null, and converts a stored
 * exception by rethrowing it into ordered catch clauses.
 */
#include "common/error.h"

namespace loomview {

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    out += ": ";
    out += e->message();
  }
  return out;
}

std::vector<std::string> Error::messages() const {
  std::vector<std::string> out;
  for (const Error* e = this; e != nullptr; e = e->cause()) out.push_back(e->message());
  return out;
}

Error to_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    // Caught before std::exception, its base, which would keep only what() and lose kind, cause
    // and detail.
    return err;
  } catch (const std::exception& ex) {
    return Error(ex.what());
  } catch (...) {
    return Error("unknown error");
  }
}

}  // namespace loomview
