# The two kinds of target: C++ that several modules share, and the modules themselves.

function(_vantor_use_interop target)
  target_link_libraries(${target} PUBLIC interop ${ARGN})
  target_precompile_headers(${target} REUSE_FROM interop)
endfunction()

# vantor_library(<name> SOURCES <file>... [LIBRARIES <library>...])
function(vantor_library name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LIBRARIES")
  add_library(${name} STATIC ${ARG_SOURCES})
  _vantor_use_interop(${name} ${ARG_LIBRARIES})
endfunction()

# vantor_module(<dotted import name> SOURCES <file>... [LIBRARIES <library>...])
function(vantor_module name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LIBRARIES")
  string(REPLACE "." "/" path "${name}")
  cmake_path(GET path FILENAME leaf)
  cmake_path(GET path PARENT_PATH package)

  add_library(${name} MODULE ${ARG_SOURCES})
  _vantor_use_interop(${name} ${ARG_LIBRARIES})
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME ${leaf} PREFIX "" SUFFIX "${NB_SUFFIX}" DEFINE_SYMBOL "")

  # Hidden visibility alone would still export the standard library's templates.
  set(exports "${CMAKE_CURRENT_BINARY_DIR}/${name}.exports")
  file(CONFIGURE OUTPUT "${exports}" CONTENT "{ global: PyInit_${leaf}; local: *; };\n")
  target_link_options(${name} PRIVATE "LINKER:--version-script=${exports}")

  install(TARGETS ${name} LIBRARY DESTINATION "./${package}")
endfunction()
