# Turns a file into a C++ source that defines it as a byte array, so the
# program carries the file's exact bytes: cmake -DIN=… -DOUT=… -DNAME=… -P embed_file.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.new"
  "// Generated from ${IN}; edit that file instead.\n"
  "#include <string_view>\n"
  "namespace pellor::keepd {\n"
  "namespace { constexpr unsigned char kBytes[] = {\n${bytes}0x00};\n}\n"
  "std::string_view ${NAME}() { return {reinterpret_cast<const char*>(kBytes), ${size}}; }\n"
  "}  // namespace pellor::keepd\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
