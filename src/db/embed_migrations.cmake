# Turns the migration scripts into a C++ source holding their exact bytes.
# Usage: cmake -DMIGRATIONS_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_migrations.cmake
#
# A script named NNNN_some_words.sql becomes version NNNN (leading zeros
# dropped) with description "some words".

file(GLOB scripts RELATIVE "${MIGRATIONS_DIR}" "${MIGRATIONS_DIR}/*.sql")
list(SORT scripts COMPARE NATURAL)

set(arrays "")
set(entries "")
set(index 0)
foreach(script IN LISTS scripts)
  if(NOT script MATCHES "^([0-9]+)_([A-Za-z0-9_]+)\\.sql$")
    message(FATAL_ERROR "migration file name must look like 0001_description.sql: ${script}")
  endif()
  set(number "${CMAKE_MATCH_1}")
  set(words "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "^0+([0-9])" "\\1" version "${number}")
  string(REPLACE "_" " " description "${words}")
  file(READ "${MIGRATIONS_DIR}/${script}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    "
         bytes "${bytes}")
  # A zero-length array is not valid C++; an empty script gets one unused byte.
  if(size EQUAL 0)
    set(bytes "0x00,")
  endif()
  string(APPEND arrays "// ${script}\nconstexpr unsigned char sql_${index}[] = {\n    ${bytes}\n};\n\n")
  string(APPEND entries "    {${version}, \"${description}\", sql_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from the migration scripts; do not edit.
#include \"db/migrations.hpp\"

namespace zarnic::db::detail {

namespace {

${arrays}const EmbeddedScript scripts[] = {
${entries}};

}  // namespace

std::span<const EmbeddedScript> embedded_scripts() { return scripts; }

}  // namespace zarnic::db::detail
")

file(WRITE "${OUTPUT}" "${content}")
