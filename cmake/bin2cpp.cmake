# Turns a binary file into a C++ source that defines a byte array.
#   cmake -DIN=file.bin -DOUT=file.cpp -DNAME=symbol -P bin2cpp.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR len "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#include <stdint.h>\nextern const uint8_t ${NAME}[];\nextern const uint32_t ${NAME}_length;\nconst uint8_t ${NAME}[] = {\n    ${bytes}\n};\nconst uint32_t ${NAME}_length = ${len};\n")
