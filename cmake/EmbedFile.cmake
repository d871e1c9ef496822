# Script mode: writes OUT, a C++ source defining qelva::SYMBOL as the bytes of IN.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}"
  "// Generated from ${IN}; edit that file instead.\n"
  "#include <string_view>\n"
  "namespace qelva {\n"
  "static const char data_${SYMBOL}[] = {${bytes} 0};\n"
  "extern const std::string_view ${SYMBOL}(data_${SYMBOL}, ${size});\n"
  "}  // namespace qelva\n")
