# Writes the build id (12 hex digits of the source commit) into one source file,
# touching it only when the id changed, so a new commit recompiles one file.
execute_process(COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE id OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT id MATCHES "^[0-9a-f]+$")
  set(id "000000000000")
endif()
string(SUBSTRING "${id}000000000000" 0 12 id)
file(WRITE ${OUT}.new "#include \"lib/build_info.h\"\nconst char* quillet::build_id() { return \"${id}\"; }\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
