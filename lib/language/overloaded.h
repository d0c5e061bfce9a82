// The visitor helper for std::visit: one lambda per variant alternative.
#pragma once

namespace language {
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;
}  // namespace language
