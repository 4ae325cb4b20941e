# Writes what the built vesk says of itself into OUT: its manual page and its
# completion scripts for bash, zsh and fish.
#
# cmake -DVESK=PROGRAM -DOUT=DIR -P generate_docs.cmake
file(MAKE_DIRECTORY ${OUT})
foreach(pair "help;--man;vesk.1" "completion;bash;vesk.bash" "completion;zsh;_vesk"
             "completion;fish;vesk.fish")
  list(GET pair 0 command)
  list(GET pair 1 argument)
  list(GET pair 2 file)
  execute_process(COMMAND ${VESK} ${command} ${argument}
    OUTPUT_FILE ${OUT}/${file} RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${VESK} ${command} ${argument} failed (${status}): ${err}")
  endif()
endforeach()
