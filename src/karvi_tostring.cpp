// Text forms: enumeration names and parsing, ToString, and the list forms.
#include <karvi/values.h>

#include <array>
#include <cstddef>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "karvidiag.h"

namespace vornak::iface::karvi {

namespace {

constexpr const char kSource[] = "karvi_tostring";
constexpr const char kFromStringName[] = "vornak::iface::karvi::FromString";

// The names of an enumeration, indexed by number; the numbers of each table run from 0 without
// gaps. `kNotAName` is the diagnostic's format, with the offending text as its one argument.
template <class E>
struct EnumTable;

template <>
struct EnumTable<AccessType> {
  // A name's position is its number, so moving an entry changes both what is printed and what is
  // parsed. The array size must match the count of names: a larger size would leave null pointers
  // at the end, which FromString would then compare with the text.
  static constexpr std::array<const char*, 3> kNames{"ACCESSTYPE_READ_ONLY",
                                                     "ACCESSTYPE_READ_WRITE", "ACCESSTYPE_INHERIT"};
  static constexpr const char* kUnknown = "unknown AccessType";
  static constexpr const char* kNotAName = "Value is not a AccessType: %s";
};

template <>
struct EnumTable<BackupType> {
  // Number 0 is also what FromString returns for text it does not know, so here an unknown name
  // comes back as BACKUPTYPE_INHERIT, while for AccessType it comes back as ACCESSTYPE_READ_ONLY.
  static constexpr std::array<const char*, 6> kNames{
      "BACKUPTYPE_INHERIT",      "BACKUPTYPE_NONE",   "BACKUPTYPE_USER",
      "BACKUPTYPE_USERINSTANCE", "BACKUPTYPE_ENGINE", "BACKUPTYPE_SERVICE"};
  static constexpr const char* kUnknown = "unknown BackupType";
  static constexpr const char* kNotAName = "Value is not a BackupType: %s";
};

template <>
struct EnumTable<ResourceNotifyType> {
  static constexpr std::array<const char*, 4> kNames{
      "RESOURCENOTIFYTYPE_ADDED", "RESOURCENOTIFYTYPE_REMOVED", "RESOURCENOTIFYTYPE_REPLACED",
      "RESOURCENOTIFYTYPE_UPDATED"};
  static constexpr const char* kUnknown = "unknown ResourceNotifyType";
  static constexpr const char* kNotAName = "Value is not a ResourceNotifyType: %s";
};

// Looks the number up in the table of E. An enumeration can hold a number outside its table, so
// both ends are checked before indexing: AccessType 2 gives "ACCESSTYPE_INHERIT", 3 and -1 give
// "unknown AccessType". That fallback is not itself a name, so FromString does not accept it back.
template <class E>
const char* nameOf(E value) {
  const auto& names = EnumTable<E>::kNames;
  const int number = static_cast<int>(value);
  if (number < 0 || static_cast<std::size_t>(number) >= names.size()) {
    return EnumTable<E>::kUnknown;
  }
  return names[static_cast<std::size_t>(number)];
}

// Because nothing is consumed, reading twice from a stream over "BACKUPTYPE_NONE" gives the same
// value twice, and a name that follows other text in the buffer does not match. An unknown name
// does not set failbit either; the value is still overwritten, with number 0.
template <class E>
std::istream& extract(std::istringstream& in, E& value) {
  // The whole buffer, not what is left of it; the stream's position and flags stay untouched.
  value = FromString<E>(in.str());
  return in;
}

// How ToString inserts each kind of value.
template <class T>
void insert(std::ostream& out, const T& value) {
  out << value;
}

// Overload resolution prefers this form to the general one for a shared_ptr. A null pointer is
// fine, since get() is printed and not followed.
template <class X>
void insert(std::ostream& out, const std::shared_ptr<X>& value) {
  // Only the address: the interfaces are incomplete here, and the object is never asked.
  out << static_cast<const void*>(value.get());
}

// Writes the elements between brackets through the given function: ids 1, 2, 3 give "[1, 2, 3]"
// and an empty list gives "[]". Strings go in bare, without quotes or escapes, so the paths "a"
// and "b, c" give "[a, b, c]".
template <class List>
std::ostream& printList(std::ostream& out, const List& list,
                        void (*element)(std::ostream&, const typename List::value_type&)) {
  out << '[';
  // Empty for the first element and ", " from then on, so no separator leads or trails.
  const char* separator = "";
  for (const auto& value : list) {
    out << separator;
    element(out, value);
    separator = ", ";
  }
  return out << ']';
}

// Goes through ToString and its own stream so that the caller's number format does not apply: id
// 255 reads "255" even where `out` is set to hexadecimal.
void printId(std::ostream& out, const int& id) {
  out << ToString(id);
}

}  // namespace

// Compares the whole text, case included, with each name in turn, so "BACKUPTYPE_USER" cannot be
// taken for BACKUPTYPE_USERINSTANCE. The index of the match is the enumeration's number.
template <class E>
E FromString(const std::string& text) {
  const auto& names = EnumTable<E>::kNames;
  for (std::size_t number = 0; number < names.size(); ++number) {
    if (text == names[number]) {
      return static_cast<E>(number);
    }
  }
  // The match above uses the full length of the text, but %s stops at the first zero byte, so the
  // diagnostic may show less than was compared.
  KARVI_FATAL(kSource, kFromStringName, EnumTable<E>::kNotAName, text.c_str());
  return static_cast<E>(0);
}

// The template's body is in this source file, so other files link against these instantiations. A
// further enumeration needs its own EnumTable and a line here.
template AccessType FromString<AccessType>(const std::string&);
template BackupType FromString<BackupType>(const std::string&);
template ResourceNotifyType FromString<ResourceNotifyType>(const std::string&);

std::ostream& operator<<(std::ostream& out, const AccessType& value) {
  return out << nameOf(value);
}
std::ostream& operator<<(std::ostream& out, const BackupType& value) {
  return out << nameOf(value);
}
std::ostream& operator<<(std::ostream& out, const ResourceNotifyType& value) {
  return out << nameOf(value);
}

// Takes a string stream because extract needs str(), which a plain istream lacks. The result is a
// plain istream, so two of these operators cannot be chained.
std::istream& operator>>(std::istringstream& in, AccessType& value) {
  return extract(in, value);
}
std::istream& operator>>(std::istringstream& in, BackupType& value) {
  return extract(in, value);
}
std::istream& operator>>(std::istringstream& in, ResourceNotifyType& value) {
  return extract(in, value);
}

std::ostream& operator<<(std::ostream& out, const AttributeIds& list) {
  return printList(out, list, &printId);
}
std::ostream& operator<<(std::ostream& out, const AttributePaths& list) {
  return printList(out, list, &insert<std::string>);
}
std::ostream& operator<<(std::ostream& out, const std::vector<AttributeItem>& list) {
  return printList(out, list, &insert<AttributeItem>);
}
std::ostream& operator<<(std::ostream& out, const std::vector<AttributeItemByPath>& list) {
  return printList(out, list, &insert<AttributeItemByPath>);
}
std::ostream& operator<<(std::ostream& out, const std::vector<std::shared_ptr<IResource>>& list) {
  // Both insert templates accept the argument IResource; the pointer type that printList expects
  // selects the shared_ptr one, so the elements print as addresses.
  return printList(out, list, &insert<IResource>);
}

// The type picks the form: pointers print as addresses, everything else through its operator<<. By
// default formatting true gives "1", the unsigned char 65 gives "A" and 3.14159265 gives
// "3.14159". Both insert overloads must be declared above, as argument-dependent lookup would not
// find them for built-in types.
template <class T>
std::string ToString(const T& value) {
  std::ostringstream out;  // fresh, so always the default formatting state
  insert(out, value);
  return out.str();
}

// As with FromString, a type can be used from other files only if it is listed here.
template KARVI_EXPORT std::string ToString<bool>(const bool&);
template KARVI_EXPORT std::string ToString<unsigned char>(const unsigned char&);
template KARVI_EXPORT std::string ToString<int>(const int&);
template KARVI_EXPORT std::string ToString<long long>(const long long&);
template KARVI_EXPORT std::string ToString<double>(const double&);
template KARVI_EXPORT std::string ToString<std::string>(const std::string&);
template KARVI_EXPORT std::string ToString<std::shared_ptr<IPersist>>(
    const std::shared_ptr<IPersist>&);
template KARVI_EXPORT std::string ToString<std::shared_ptr<IServerSession>>(
    const std::shared_ptr<IServerSession>&);
template KARVI_EXPORT std::string ToString<std::shared_ptr<IResource>>(
    const std::shared_ptr<IResource>&);
template KARVI_EXPORT std::string ToString<std::shared_ptr<INotifyResource>>(
    const std::shared_ptr<INotifyResource>&);
template KARVI_EXPORT std::string ToString<std::shared_ptr<INotifyAttribute>>(
    const std::shared_ptr<INotifyAttribute>&);
template KARVI_EXPORT std::string ToString<std::shared_ptr<IServerOperationMonitor>>(
    const std::shared_ptr<IServerOperationMonitor>&);
template KARVI_EXPORT std::string ToString<std::shared_ptr<InterfaceBrokers>>(
    const std::shared_ptr<InterfaceBrokers>&);
template KARVI_EXPORT std::string ToString<AccessType>(const AccessType&);
template KARVI_EXPORT std::string ToString<BackupType>(const BackupType&);
template KARVI_EXPORT std::string ToString<ResourceNotifyType>(const ResourceNotifyType&);
template KARVI_EXPORT std::string ToString<AttributeProperties>(const AttributeProperties&);
template KARVI_EXPORT std::string ToString<ResourceProperties>(const ResourceProperties&);
template KARVI_EXPORT std::string ToString<AttributeItem>(const AttributeItem&);
template KARVI_EXPORT std::string ToString<AttributeItemByPath>(const AttributeItemByPath&);
template KARVI_EXPORT std::string ToString<NotifyAttributeData>(const NotifyAttributeData&);
template KARVI_EXPORT std::string ToString<NotifyResourceData>(const NotifyResourceData&);
template KARVI_EXPORT std::string ToString<AttributeIds>(const AttributeIds&);
template KARVI_EXPORT std::string ToString<AttributePaths>(const AttributePaths&);
template KARVI_EXPORT std::string ToString<std::vector<AttributeItem>>(
    const std::vector<AttributeItem>&);
template KARVI_EXPORT std::string ToString<std::vector<AttributeItemByPath>>(
    const std::vector<AttributeItemByPath>&);
template KARVI_EXPORT std::string ToString<std::vector<std::shared_ptr<IResource>>>(
    const std::vector<std::shared_ptr<IResource>>&);

}  // namespace vornak::iface::karvi
