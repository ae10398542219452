# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -P embed_bytes.cmake
# Writes the bytes of INPUT as the definition of qel_api_proto::FILE_DESCRIPTOR_SET.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the array into lines of 32 bytes so the file stays readable by tools.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}"
"// Generated from the compiled schema files; do not edit.\n"
"#include \"proto/descriptor_set.hpp\"\n\n"
"namespace qel_api_proto {\n"
"namespace {\n"
"constexpr std::uint8_t kBytes[${size}] = {\n${bytes}\n};\n"
"}  // namespace\n\n"
"const std::span<const std::uint8_t> FILE_DESCRIPTOR_SET{kBytes, sizeof kBytes};\n\n"
"}  // namespace qel_api_proto\n")
