# heapfit-playground.html: heapfit compiled to WebAssembly by Emscripten, in
# one page with an editor to drive it (web/). The module is built in a build
# of its own under Emscripten's toolchain (build/wasm), from the same
# sources as the program; this build only drives it and assembles the page.
#
#   heapfit-playground       build/heapfit-playground.html (part of ALL)
#   heapfit-playground-docs  the same page copied to docs/heapfit-playground.html
#
# Emscripten 3.1.6 (Debian's emscripten) runs its tools with Node.js and
# acorn (Debian's node-acorn); the module is 32-bit WebAssembly, whose C and
# C++ libraries (with WebAssembly exceptions) come built in its own cache.
if(HEAPFIT_PLAYGROUND STREQUAL "OFF")
  return()
endif()

find_program(HEAPFIT_EMCMAKE emcmake)
find_program(HEAPFIT_PLAYGROUND_NODE node)
# acorn, for Emscripten's JavaScript optimizer: where NODE_PATH says, or
# where Debian's node-acorn puts it.
find_path(HEAPFIT_ACORN_DIR acorn/package.json HINTS ENV NODE_PATH PATHS /usr/share/nodejs /usr/lib/nodejs)
set(missing "")
if(NOT HEAPFIT_EMCMAKE)
  list(APPEND missing "emscripten (emcmake)")
endif()
if(NOT HEAPFIT_PLAYGROUND_NODE)
  list(APPEND missing "node")
endif()
if(NOT HEAPFIT_ACORN_DIR)
  list(APPEND missing "acorn (node-acorn)")
endif()
if(missing)
  string(REPLACE ";" ", " missing "${missing}")
  if(HEAPFIT_PLAYGROUND STREQUAL "ON")
    message(FATAL_ERROR "HEAPFIT_PLAYGROUND=ON, but ${missing} not found")
  endif()
  message(STATUS "${missing} not found: the playground (heapfit-playground.html) is not built; "
                 "install emscripten and node-acorn to build it")
  set(HEAPFIT_PLAYGROUND_BUILT OFF)
  return()
endif()
set(HEAPFIT_PLAYGROUND_BUILT ON)

include(ExternalProject)
set(wasm_dir ${CMAKE_BINARY_DIR}/wasm)
set(emscripten_env ${CMAKE_COMMAND} -E env NODE_PATH=${HEAPFIT_ACORN_DIR}
                   EM_NODE_JS=${HEAPFIT_PLAYGROUND_NODE})
ExternalProject_Add(heapfit-wasm
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${wasm_dir}
  CONFIGURE_COMMAND ${emscripten_env} ${HEAPFIT_EMCMAKE} ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR}
                    -B ${wasm_dir} -DCMAKE_BUILD_TYPE=Release -DHEAPFIT_TESTS=OFF
  BUILD_COMMAND ${emscripten_env} ${CMAKE_COMMAND} --build ${wasm_dir} --target heapfit-wasm
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${wasm_dir}/heapfit-wasm.js
  USES_TERMINAL_BUILD ON)

file(GLOB playground_examples CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.hf
     ${PROJECT_SOURCE_DIR}/examples/traces/*.hft)
set(playground_sources
    ${PROJECT_SOURCE_DIR}/web/playground.html ${PROJECT_SOURCE_DIR}/web/playground.css
    ${PROJECT_SOURCE_DIR}/web/playground.js ${PROJECT_SOURCE_DIR}/web/playground_worker.js
    ${PROJECT_SOURCE_DIR}/web/assemble.mjs ${PROJECT_SOURCE_DIR}/src/views/page/page.js
    ${PROJECT_SOURCE_DIR}/src/views/page/page.css)
set(playground_html ${CMAKE_BINARY_DIR}/heapfit-playground.html)
add_custom_command(
  OUTPUT ${playground_html}
  COMMAND ${HEAPFIT_PLAYGROUND_NODE} ${PROJECT_SOURCE_DIR}/web/assemble.mjs ${wasm_dir}/heapfit-wasm.js
          ${playground_html} ${playground_examples}
  DEPENDS heapfit-wasm ${wasm_dir}/heapfit-wasm.js ${playground_sources} ${playground_examples}
  COMMENT "Assembling heapfit-playground.html"
  VERBATIM)
add_custom_target(heapfit-playground ALL DEPENDS ${playground_html})
add_custom_target(heapfit-playground-docs
  COMMAND ${CMAKE_COMMAND} -E copy ${playground_html} ${PROJECT_SOURCE_DIR}/docs/heapfit-playground.html
  DEPENDS heapfit-playground
  COMMENT "Copying the playground to docs/heapfit-playground.html")
