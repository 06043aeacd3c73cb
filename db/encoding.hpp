// The encoding of values on the wire. Over http (and fs) a value travels as
// its printed form, compressed, in Base64 with "_" written for "=" so that
// it fits a form field; over nmsg (and zmq) as the printed form alone; any
// other transport passes values through untouched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codec.hpp"
#include "platform/value.hpp"

namespace db {

// db:obj->string: the encoded text, or the value itself for a transport
// that does not encode.
zv::Value obj_to_string(const zv::Value& obj, std::string_view transport = "http");

// db:string->obj: the decoded value. Input that is not a text, or not a
// valid encoding, prints "ERROR: reception failed. Received ... but cannot
// translate it." at level 0; a non-text comes back as it is, malformed text
// gives false.
zv::Value string_to_obj(const zv::Value& msg, std::string_view transport = "http");

// The encoded text of a value for a transport that encodes (http, fs, nmsg, zmq).
std::string encode_text(const zv::Value& obj, std::string_view transport = "http");
// What decode_text accepts of outside input: the printed form at most
// `max_inflated` bytes once inflated, nested at most `max_depth` deep.
struct DecodeBounds {
  std::size_t max_inflated = zv::codec::default_inflate_limit;
  std::size_t max_depth = 256;
};

// The value of an encoded text; nothing (and nothing printed) when it is
// malformed or past the bounds. `error` receives the reason, which names the
// size of what was received but never holds the text itself.
std::optional<zv::Value> decode_text(std::string_view text, std::string_view transport = "http",
                                     std::string* error = nullptr, const DecodeBounds& bounds = {});

// True for transports whose messages are encoded texts.
bool transport_encodes(std::string_view transport);

}  // namespace db
