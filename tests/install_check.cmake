# Installs a build tree into an empty prefix, as scripts/install.sh does, and
# checks what landed where: vesk in the bin directory, runnable from there;
# result_variants in the check directory and not in bin, so a user's PATH
# never picks up a check program.
#
# cmake -DBUILD_DIR=DIR -DPREFIX=DIR -DBIN_DIR=bin -DCHECK_DIR=libexec/kelv
#       -DEXE_SUFFIX=[.exe] -DVERSION=X.Y.Z [-DEMULATOR=PROGRAM] [-DDOC_FILES=a|b]
#       -P install_check.cmake
#
# DOC_FILES: the manual page and completion scripts, relative to PREFIX and
# separated by "|", that must be installed too (a native build makes them).

foreach(var BUILD_DIR PREFIX BIN_DIR CHECK_DIR VERSION)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "install_check: ${var} is not set")
  endif()
endforeach()

# An earlier run's files must not pass for this run's.
file(REMOVE_RECURSE ${PREFIX})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} --prefix ${PREFIX} failed (${status}):\n${out}")
endif()

set(vesk ${PREFIX}/${BIN_DIR}/vesk${EXE_SUFFIX})
set(check ${PREFIX}/${CHECK_DIR}/result_variants${EXE_SUFFIX})
set(problems "")
set(docs "")
string(REPLACE "|" ";" doc_list "${DOC_FILES}")
foreach(doc ${doc_list})
  list(APPEND docs ${PREFIX}/${doc})
endforeach()
foreach(file ${vesk} ${check} ${docs})
  if(NOT EXISTS ${file} OR IS_DIRECTORY ${file})
    string(APPEND problems "not installed: ${file}\n")
  endif()
endforeach()
if(EXISTS ${PREFIX}/${BIN_DIR}/result_variants${EXE_SUFFIX})
  string(APPEND problems "result_variants was installed in ${PREFIX}/${BIN_DIR}, on the PATH of whoever uses vesk\n")
endif()
if(problems)
  message(FATAL_ERROR "${problems}what was installed:\n${out}")
endif()

# The installed copy, run from the prefix with a home of its own.
set(ENV{KELV_HOME} ${PREFIX}/home)
string(REPLACE "." "\\." version_pattern ${VERSION})
execute_process(COMMAND ${EMULATOR} ${vesk} --version
  RESULT_VARIABLE status OUTPUT_VARIABLE version ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT version MATCHES "^vesk ${version_pattern}[\r\n]*$")
  message(FATAL_ERROR "${vesk} --version: exit ${status}, printed '${version}', stderr '${err}'; "
    "expected 'vesk ${VERSION}' and exit 0")
endif()
message(STATUS "installed into ${PREFIX}: ${version}")
