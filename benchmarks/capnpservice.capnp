@0xd8a9750b002780b2;
# The Cap'n Proto comparator's service: the benchmark service's tiny call and its bulk call, with
# the same items (benchservice.h): an id, a 16-byte value, no properties and the parent's id.

$import "/capnp/c++.capnp".namespace("karvibench::capnpbench");

struct AttributeProperties {
  notification @0 :Bool;
  access @1 :Int32;
  temporary @2 :Bool;
  backup @3 :Int32;
}

struct AttributeItem {
  id @0 :Int32;
  value @1 :Text;
  properties @2 :AttributeProperties;  # absent, as in the benchmark service's items
  parentId @3 :Int32;
}

interface BenchResource {
  getResourceId @0 () -> (id :Int32);
  getAllAttributes @1 (withProperties :Bool) -> (items :List(AttributeItem));
}
