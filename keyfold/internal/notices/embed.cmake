# Writes INPUT as the byte array keyfold::notices::kNoticesDocument into OUTPUT.
file(READ ${INPUT} content HEX)
string(LENGTH "${content}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from notices.json; do not edit.\n#include <cstddef>\nnamespace keyfold::notices {\nextern const unsigned char kNoticesDocument[] = {\n${bytes}};\nextern const std::size_t kNoticesDocumentSize = ${size};\n}  // namespace keyfold::notices\n")
