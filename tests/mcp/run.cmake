# Runs the MCP client's conversation with vesk mcp on a fresh home.
#
# cmake -DNODE=PROGRAM -DSCRIPT=conversation.mjs -DVESK=PROGRAM [-DEMULATOR=PROGRAM]
#       -DHOME_DIR=DIR -DHOME_ARG=PATH -P run.cmake
#
# HOME_DIR is where the home is made, HOME_ARG the same directory as vesk
# names it (a Windows path under Wine).
get_filename_component(client_dir ${SCRIPT} DIRECTORY)
if(NOT NODE)
  message(FATAL_ERROR "node is missing: run scripts/install-deps.sh --tests")
endif()
if(NOT EXISTS ${client_dir}/node_modules/@modelcontextprotocol/sdk/package.json)
  message(FATAL_ERROR "the MCP client is not installed in ${client_dir}: "
    "run scripts/install-deps.sh --tests")
endif()
file(REMOVE_RECURSE ${HOME_DIR})
file(MAKE_DIRECTORY ${HOME_DIR})
set(ENV{KELV_HOME} ${HOME_ARG})
execute_process(COMMAND ${NODE} ${SCRIPT} ${VESK} ${EMULATOR}
  WORKING_DIRECTORY ${client_dir} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the conversation failed (${status})")
endif()
