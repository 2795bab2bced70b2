// Printf-style formatting with the verbs our log and error texts use:
//   %s %v %+v %#v %d %x %X %q %t %p %T %c %f %g %e %w %%
// with flags (+ # - 0 space), width, precision and argument indexes (%[2]s).
// Types take part through Formatter<T>; a class may instead provide
//   std::string String() const          (for %v and %s)
//   std::string GoString() const        (for %#v)
//   static constexpr const char* kTypeName  (for %T)
// or a free FormatValue(std::string&, const T&, const FormatSpec&) found by
// argument-dependent lookup.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"

namespace util {

struct FormatSpec {
  char verb = 'v';
  bool plus = false;
  bool sharp = false;
  bool minus = false;
  bool zero = false;
  bool space = false;
  int width = -1;
  int precision = -1;
};

// Pads `body` (already formatted) to the requested width.
void Pad(std::string& out, std::string_view body, const FormatSpec& fs);
// Go-style double-quoted string with escapes.
std::string Quote(std::string_view s);
void FormatBadVerb(std::string& out, const FormatSpec& fs, std::string_view type,
                   std::string_view value);

void FormatString(std::string& out, std::string_view s, const FormatSpec& fs);
void FormatBytes(std::string& out, std::span<const uint8_t> b, const FormatSpec& fs);
void FormatInt(std::string& out, int64_t v, const FormatSpec& fs, std::string_view type);
void FormatUint(std::string& out, uint64_t v, const FormatSpec& fs, std::string_view type);
void FormatFloat(std::string& out, double v, const FormatSpec& fs, std::string_view type);
void FormatBool(std::string& out, bool v, const FormatSpec& fs);
void FormatPointer(std::string& out, const void* p, const FormatSpec& fs);
void FormatError(std::string& out, const Error& e, const FormatSpec& fs);

// Hex helpers used widely.
std::string HexEncode(std::span<const uint8_t> b, bool upper = false);
std::string HexEncode(std::string_view s, bool upper = false);

template <class T, class = void>
struct Formatter;

namespace detail {
template <class T, class = void>
struct HasString : std::false_type {};
template <class T>
struct HasString<T, std::void_t<decltype(std::declval<const T&>().String())>> : std::true_type {};
template <class T, class = void>
struct HasGoString : std::false_type {};
template <class T>
struct HasGoString<T, std::void_t<decltype(std::declval<const T&>().GoString())>> : std::true_type {};
template <class T, class = void>
struct HasTypeName : std::false_type {};
template <class T>
struct HasTypeName<T, std::void_t<decltype(T::kTypeName)>> : std::true_type {};
template <class T, class = void>
struct HasDynamicTypeName : std::false_type {};
template <class T>
struct HasDynamicTypeName<
    T, std::void_t<decltype(std::string(std::declval<const T&>().DynamicTypeName()))>>
    : std::true_type {};
template <class T, class = void>
struct HasFormatValue : std::false_type {};
template <class T>
struct HasFormatValue<T, std::void_t<decltype(FormatValue(std::declval<std::string&>(),
                                                          std::declval<const T&>(),
                                                          std::declval<const FormatSpec&>()))>>
    : std::true_type {};
}  // namespace detail

// Name of a type as "%T" prints it.
template <class T>
std::string TypeNameOf() {
  return Formatter<std::remove_cv_t<std::remove_reference_t<T>>>::TypeName();
}

// Integers.
template <class T>
struct Formatter<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                     !std::is_same_v<T, char>>> {
  static std::string TypeName() {
    // The natural int maps to "int"; fixed-width 64-bit types keep their
    // width in the name.
    if constexpr (std::is_same_v<T, int>) return "int";
    if constexpr (std::is_same_v<T, unsigned>) return "uint";
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return "int8";
      if constexpr (sizeof(T) == 2) return "int16";
      if constexpr (sizeof(T) == 4) return "int32";
      return "int64";
    } else {
      if constexpr (sizeof(T) == 1) return "uint8";
      if constexpr (sizeof(T) == 2) return "uint16";
      if constexpr (sizeof(T) == 4) return "uint32";
      return "uint64";
    }
  }
  static void Format(std::string& out, const T& v, const FormatSpec& fs) {
    if constexpr (std::is_signed_v<T>) {
      FormatInt(out, static_cast<int64_t>(v), fs, TypeName());
    } else {
      FormatUint(out, static_cast<uint64_t>(v), fs, TypeName());
    }
  }
};

template <>
struct Formatter<char> {
  static std::string TypeName() { return "int32"; }
  static void Format(std::string& out, const char& v, const FormatSpec& fs) {
    if (fs.verb == 'c' || fs.verb == 's' || fs.verb == 'v') {
      Pad(out, std::string_view(&v, 1), fs);
    } else {
      FormatInt(out, v, fs, "int32");
    }
  }
};

template <class T>
struct Formatter<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::string TypeName() { return sizeof(T) == 4 ? "float32" : "float64"; }
  static void Format(std::string& out, const T& v, const FormatSpec& fs) {
    FormatFloat(out, static_cast<double>(v), fs, TypeName());
  }
};

template <>
struct Formatter<bool> {
  static std::string TypeName() { return "bool"; }
  static void Format(std::string& out, const bool& v, const FormatSpec& fs) {
    FormatBool(out, v, fs);
  }
};

template <>
struct Formatter<std::string> {
  static std::string TypeName() { return "string"; }
  static void Format(std::string& out, const std::string& v, const FormatSpec& fs) {
    FormatString(out, v, fs);
  }
};
template <>
struct Formatter<std::string_view> {
  static std::string TypeName() { return "string"; }
  static void Format(std::string& out, const std::string_view& v, const FormatSpec& fs) {
    FormatString(out, v, fs);
  }
};
template <>
struct Formatter<const char*> {
  static std::string TypeName() { return "string"; }
  static void Format(std::string& out, const char* const& v, const FormatSpec& fs) {
    FormatString(out, v ? std::string_view(v) : std::string_view(), fs);
  }
};
template <>
struct Formatter<char*> : Formatter<const char*> {};
template <size_t N>
struct Formatter<char[N]> {
  static std::string TypeName() { return "string"; }
  static void Format(std::string& out, const char (&v)[N], const FormatSpec& fs) {
    FormatString(out, std::string_view(v), fs);
  }
};

template <>
struct Formatter<std::vector<uint8_t>> {
  static std::string TypeName() { return "[]uint8"; }
  static void Format(std::string& out, const std::vector<uint8_t>& v, const FormatSpec& fs) {
    FormatBytes(out, v, fs);
  }
};
template <>
struct Formatter<std::span<const uint8_t>> {
  static std::string TypeName() { return "[]uint8"; }
  static void Format(std::string& out, const std::span<const uint8_t>& v, const FormatSpec& fs) {
    FormatBytes(out, v, fs);
  }
};

template <>
struct Formatter<Error> {
  static std::string TypeName() { return "error"; }
  static void Format(std::string& out, const Error& v, const FormatSpec& fs) {
    FormatError(out, v, fs);
  }
};

template <class T>
struct Formatter<T*> {
  static std::string TypeName() { return "*" + TypeNameOf<T>(); }
  static void Format(std::string& out, T* const& v, const FormatSpec& fs) {
    if (fs.verb == 'p' || v == nullptr) {
      FormatPointer(out, v, fs);
    } else if constexpr (!std::is_void_v<T>) {
      Formatter<std::remove_cv_t<T>>::Format(out, *v, fs);
    } else {
      FormatPointer(out, v, fs);
    }
  }
};
template <>
struct Formatter<void> {
  static std::string TypeName() { return "unsafe.Pointer"; }
};

template <class T>
struct Formatter<std::shared_ptr<T>> {
  static std::string TypeName() { return "*" + TypeNameOf<T>(); }
  static void Format(std::string& out, const std::shared_ptr<T>& v, const FormatSpec& fs) {
    T* p = v.get();
    Formatter<T*>::Format(out, p, fs);
  }
};

template <class T>
struct Formatter<std::optional<T>> {
  static std::string TypeName() { return "*" + TypeNameOf<T>(); }
  static void Format(std::string& out, const std::optional<T>& v, const FormatSpec& fs) {
    if (!v) {
      Pad(out, "<nil>", fs);
    } else {
      Formatter<T>::Format(out, *v, fs);
    }
  }
};

template <class T>
struct Formatter<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static std::string TypeName() { return "[]" + TypeNameOf<T>(); }
  static void Format(std::string& out, const std::vector<T>& v, const FormatSpec& fs) {
    if (fs.sharp && fs.verb == 'v') {
      out += TypeName();
      out += '{';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        Formatter<T>::Format(out, v[i], fs);
      }
      out += '}';
      return;
    }
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ' ';
      Formatter<T>::Format(out, v[i], fs);
    }
    out += ']';
  }
};

template <class K, class V>
struct Formatter<std::map<K, V>> {
  static std::string TypeName() { return "map[" + TypeNameOf<K>() + "]" + TypeNameOf<V>(); }
  static void Format(std::string& out, const std::map<K, V>& m, const FormatSpec& fs) {
    out += "map[";
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ' ';
      first = false;
      Formatter<K>::Format(out, k, fs);
      out += ':';
      Formatter<V>::Format(out, v, fs);
    }
    out += ']';
  }
};

// Class types: String()/GoString()/kTypeName or FormatValue by ADL.
template <class T>
struct Formatter<T, std::enable_if_t<std::is_class_v<T> && (detail::HasString<T>::value ||
                                                            detail::HasFormatValue<T>::value ||
                                                            detail::HasTypeName<T>::value)>> {
  static std::string TypeName() {
    if constexpr (detail::HasTypeName<T>::value) {
      return T::kTypeName;
    } else {
      return "struct";
    }
  }
  static void Format(std::string& out, const T& v, const FormatSpec& fs) {
    if constexpr (detail::HasFormatValue<T>::value) {
      FormatValue(out, v, fs);
    } else if constexpr (detail::HasGoString<T>::value) {
      if (fs.sharp && fs.verb == 'v') {
        out += v.GoString();
        return;
      }
      FormatViaString(out, v, fs);
    } else {
      FormatViaString(out, v, fs);
    }
  }

 private:
  static void FormatViaString(std::string& out, const T& v, const FormatSpec& fs) {
    if constexpr (detail::HasString<T>::value) {
      FormatString(out, v.String(), fs);
    } else {
      out += "{";
      out += TypeName();
      out += "}";
    }
  }
};

// Enumerations print as their underlying number unless they have a
// Formatter of their own.
template <class T>
struct Formatter<T, std::enable_if_t<std::is_enum_v<T>>> {
  static std::string TypeName() { return "int"; }
  static void Format(std::string& out, const T& v, const FormatSpec& fs) {
    using U = std::underlying_type_t<T>;
    Formatter<U>::Format(out, static_cast<U>(v), fs);
  }
};

// A type-erased argument.
struct FormatArg {
  const void* ptr;
  void (*fn)(std::string& out, const void* ptr, const FormatSpec& fs);
  std::string (*type_name)();
  const Error* error;  // set when the argument is an Error (for %w)
  // Set for polymorphic types that report their runtime type for "%T"
  // through `DynamicTypeName()` (e.g. an event seen through its base).
  std::string (*dynamic_type_name)(const void* ptr);
};

template <class T>
FormatArg MakeFormatArg(const T& v) {
  using D = std::remove_cv_t<std::remove_reference_t<T>>;
  using F = std::conditional_t<std::is_array_v<D>, const char*, D>;
  FormatArg a{};
  if constexpr (std::is_array_v<D>) {
    static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<D>>, char>,
                  "only char arrays may be formatted directly");
    a.ptr = static_cast<const void*>(v);
    a.fn = [](std::string& out, const void* p, const FormatSpec& fs) {
      const char* s = static_cast<const char*>(p);
      Formatter<const char*>::Format(out, s, fs);
    };
  } else {
    a.ptr = &v;
    a.fn = [](std::string& out, const void* p, const FormatSpec& fs) {
      Formatter<F>::Format(out, *static_cast<const F*>(p), fs);
    };
  }
  a.type_name = &Formatter<F>::TypeName;
  if constexpr (!std::is_array_v<D> && detail::HasDynamicTypeName<F>::value) {
    a.dynamic_type_name = [](const void* p) {
      return std::string(static_cast<const F*>(p)->DynamicTypeName());
    };
  } else {
    a.dynamic_type_name = nullptr;
  }
  if constexpr (std::is_same_v<D, Error>) {
    a.error = &v;
  } else {
    a.error = nullptr;
  }
  return a;
}

// Formats with the given arguments; errors bound to %w are appended to
// `wrapped` when it is not null.
std::string VFormat(std::string_view fmt, std::span<const FormatArg> args,
                    std::vector<Error>* wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return VFormat(fmt, {});
  } else {
    const FormatArg list[] = {MakeFormatArg(args)...};
    return VFormat(fmt, std::span<const FormatArg>(list, sizeof...(Args)));
  }
}

// Builds an error from a format; an Error argument under "%w" stays
// reachable through the result (Is/As), as do several of them.
template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  std::vector<Error> wrapped;
  std::string text;
  if constexpr (sizeof...(Args) == 0) {
    text = VFormat(fmt, {}, &wrapped);
  } else {
    const FormatArg list[] = {MakeFormatArg(args)...};
    text = VFormat(fmt, std::span<const FormatArg>(list, sizeof...(Args)), &wrapped);
  }
  return Error(std::make_shared<WrappedError>(std::move(text), std::move(wrapped)));
}

}  // namespace util
