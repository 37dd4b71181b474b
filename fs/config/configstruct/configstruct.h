#pragma once
// Filling a backend's options record from the remote's settings map.
//
// An options record is a plain struct of public fields, each of one of the option kinds (see
// fs/option_value.h: std::string, bool, int, unsigned, int64_t, fs::SizeSuffix, fs::Duration,
// fs::CommaSepList, fs::SpaceSepList). It lists its fields, in declaration order, in a table that
// binds each field to its settings key: the key given, else the field's name converted by
// camelToSnake (UploadCutoff → "upload_cutoff").
//
//   struct Options {
//     fs::SizeSuffix ChunkSize;
//     std::string Endpoint;
//     fs::SizeSuffix UploadCutoff;
//     ZX_CONFIG_FIELDS(Options,
//                      ZX_FIELD(ChunkSize, "chunk_size"),
//                      ZX_FIELD(Endpoint, "endpoint"),
//                      ZX_FIELD(UploadCutoff));  // key "upload_cutoff"
//   };
//
//   Options opt;
//   if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
//
// (Wrap the table in "// clang-format off" / "// clang-format on" to keep one field per line.)
// A field of any other type does not compile. A table may also be passed explicitly to Items and
// Set (for a record that cannot carry ZX_CONFIG_FIELDS).
//
// Thread-safety: the tables are made once and only read; a record is the caller's.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fs/config/configmap/configmap.h"
#include "fs/option_value.h"
#include "lib/errors/errors.h"

namespace zorvex::configstruct {

// One field of an options record.
struct Item {
  std::string Name;       // the settings key
  std::string Field;      // the record field's own name
  int Num = 0;            // the field's position in the record, from 0
  fs::OptionValue Value;  // the field's current value (its kind is the field's type)
};

// A pointer to a field of one of the option kinds, in the order of fs::OptionValue's kinds.
template <class T>
using FieldPtr = std::variant<std::string T::*, bool T::*, int T::*, unsigned T::*, int64_t T::*, fs::SizeSuffix T::*,
                              fs::Duration T::*, fs::CommaSepList T::*, fs::SpaceSepList T::*>;

// One entry of a record's field table.
template <class T>
struct Field {
  std::string Name;       // the settings key
  std::string FieldName;  // the field's name in the record
  FieldPtr<T> Ptr;
};

// A record's field table, in field order.
template <class T>
using Fields = std::vector<Field<T>>;

// Inserts "_" before every maximal run of capital letters A-Z, lower-cases the result and trims
// "_" from both ends: ChunkSize → chunk_size, ACL → acl, SSEKMSKeyID → ssekmskey_id.
std::string camelToSnake(std::string_view in);

// Same as fs::ParseOptionValue: a new value of def's kind parsed from in (text is taken as it is).
Result<fs::OptionValue> StringToInterface(const fs::OptionValue& def, std::string_view in);

template <class T, class M>
Field<T> MakeField(std::string_view field_name, M T::*ptr, std::string_view key = {}) {
  static_assert(std::is_constructible_v<FieldPtr<T>, M T::*>,
                "an options record field must be std::string, bool, int, unsigned, int64_t, fs::SizeSuffix, "
                "fs::Duration, fs::CommaSepList or fs::SpaceSepList");
  return Field<T>{key.empty() ? camelToSnake(field_name) : std::string(key), std::string(field_name), FieldPtr<T>(ptr)};
}

// Records that carry their table (ZX_CONFIG_FIELDS).
template <class T>
concept HasConfigFields = requires {
  { T::ConfigFields() } -> std::convertible_to<const Fields<T>&>;
};

namespace internal {

Error NotAStruct();
// The values to store, by position, for the items the getter has; or the first parse error.
Result<std::vector<std::pair<size_t, fs::OptionValue>>> Parse(const configmap::Getter& in,
                                                              const std::vector<Item>& items);

}  // namespace internal

// One Item per field of the table, in table order, with the field's current value.
// Error "argument must be a pointer to a struct" for a null record.
template <class T>
Result<std::vector<Item>> Items(const T* record, const Fields<T>& fields) {
  if (record == nullptr) return internal::NotAStruct();
  std::vector<Item> items;
  items.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); i++) {
    const Field<T>& f = fields[i];
    fs::OptionValue value = std::visit([&](auto p) { return fs::OptionValue(record->*p); }, f.Ptr);
    items.push_back(Item{f.Name, f.FieldName, static_cast<int>(i), std::move(value)});
  }
  return items;
}
template <HasConfigFields T>
Result<std::vector<Item>> Items(const T* record) {
  return Items(record, T::ConfigFields());
}

// Reads every field's key from in and, when present, parses the text against the field's current
// value and stores the result. A key the getter lacks, or an empty text that does not parse (an
// empty integer, say), leaves the field as it is. A non-empty text that does not parse fails with
// "couldn't parse config item %q = %q as %T" (key, text, field type such as fs.SizeSuffix), then
// ": " and the parse error; then no field is changed at all.
// Error "argument must be a pointer to a struct" for a null record.
template <class T>
Error Set(const configmap::Getter& in, T* record, const Fields<T>& fields) {
  ZX_ASSIGN_OR_RETURN(std::vector<Item> items, Items(static_cast<const T*>(record), fields));
  ZX_ASSIGN_OR_RETURN(auto updates, internal::Parse(in, items));
  for (auto& [i, value] : updates) {
    std::visit(
        [&](auto p) {
          using M = std::remove_cvref_t<decltype(record->*p)>;
          record->*p = std::get<M>(std::move(value));
        },
        fields[i].Ptr);
  }
  return Error();
}
template <HasConfigFields T>
Error Set(const configmap::Getter& in, T* record) {
  return Set(in, record, T::ConfigFields());
}

}  // namespace zorvex::configstruct

// Declares `static const configstruct::Fields<Record>& ConfigFields()` inside Record, from a list
// of ZX_FIELD entries.
#define ZX_CONFIG_FIELDS(Record, ...)                                                              \
  static const ::zorvex::configstruct::Fields<Record>& ConfigFields() {                            \
    using zx_config_record = Record;                                                               \
    static const auto* zx_config_fields = new ::zorvex::configstruct::Fields<Record>{__VA_ARGS__}; \
    return *zx_config_fields;                                                                      \
  }

// One field inside ZX_CONFIG_FIELDS: ZX_FIELD(ChunkSize, "chunk_size"), or ZX_FIELD(ChunkSize)
// for the key camelToSnake gives.
#define ZX_FIELD(field, ...) \
  ::zorvex::configstruct::MakeField(#field, &zx_config_record::field __VA_OPT__(, ) __VA_ARGS__)
