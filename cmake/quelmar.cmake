# Builds executables with three model files placed into them as read-only byte arrays.
#
#   quelmar_add_chat(NAME CONFIG <config.json> VOCAB <vocab.json> WEIGHTS <weights.bin> [TILED])
#   quelmar_add_probe(NAME CONFIG ... VOCAB ... WEIGHTS ... [TILED])
#
# A file that does not exist when CMake configures is embedded as an empty asset; the program
# then reports which export step is missing. Re-run CMake after creating the file.
#
# TILED embeds, instead of weights.bin, the blob that tools/tile_weights.py derives from it and
# config.json at build time, with the weight matrices already in the tiles the engine reads, so
# that start-up points at them instead of repacking them.

set(QUELMAR_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(quelmar_add_assets target)
  cmake_parse_arguments(ARG "TILED" "CONFIG;VOCAB;WEIGHTS" "" ${ARGN})
  set(depends "")
  set(QUELMAR_WEIGHTS_TILED 0)
  set(tiled "")
  foreach(kind CONFIG VOCAB WEIGHTS)
    set(path "${ARG_${kind}}")
    if(path AND NOT IS_ABSOLUTE "${path}")
      get_filename_component(path "${path}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
    endif()
    if(path AND EXISTS "${path}")
      set(QUELMAR_INCBIN_${kind} ".incbin \"${path}\"")
      list(APPEND depends "${path}")
    else()
      set(QUELMAR_INCBIN_${kind} "")
    endif()
  endforeach()
  if(ARG_TILED AND QUELMAR_INCBIN_WEIGHTS AND QUELMAR_INCBIN_CONFIG)
    get_filename_component(config "${ARG_CONFIG}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
    get_filename_component(weights "${ARG_WEIGHTS}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
    set(tiled "${CMAKE_BINARY_DIR}/assets/${target}_weights.tiled.bin")
    quelmar_tile_weights("${config}" "${weights}" "${tiled}")
    set(QUELMAR_INCBIN_WEIGHTS ".incbin \"${tiled}\"")
    set(QUELMAR_WEIGHTS_TILED 1)
    list(APPEND depends "${tiled}")
  endif()
  set(asm "${CMAKE_BINARY_DIR}/assets/${target}_assets.S")
  configure_file("${QUELMAR_CMAKE_DIR}/assets.S.in" "${asm}" @ONLY)
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${depends}")
  # The tiled blob as a source too, so that the target runs the step that writes it.
  add_library(${target} OBJECT "${asm}" ${tiled})
  if(tiled AND NOT WIN32)
    # Read-only segments aligned to 2 MB, so that the system loads them 2 MB-aligned and can
    # map the tiles in 2 MB blocks where the page cache holds the file so. On the development
    # VM a first read of the 97 MB mapped 4 KB by 4 KB, after the process had been idle (the
    # user typing), took 50-90 ms; mapped 2 MB-aligned, 4 ms.
    target_link_options(${target} INTERFACE "LINKER:-z,max-page-size=0x200000")
  endif()
endfunction()

# A build step that writes `out` from config.json and weights.bin with tools/tile_weights.py.
function(quelmar_tile_weights config weights out)
  set(script "${PROJECT_SOURCE_DIR}/tools/tile_weights.py")
  add_custom_command(OUTPUT "${out}"
    COMMAND "${QUELMAR_PYTHON}" "${script}" "${config}" "${weights}" "${out}"
    DEPENDS "${script}" "${config}" "${weights}"
    COMMENT "Tiling the weight matrices of ${weights}" VERBATIM)
endfunction()

function(quelmar_add_chat name)
  quelmar_add_assets(${name}_assets ${ARGN})
  add_executable(${name} "${PROJECT_SOURCE_DIR}/src/app/main.cc")
  target_link_libraries(${name} PRIVATE quelmar_core ${name}_assets)
endfunction()

function(quelmar_add_probe name)
  quelmar_add_assets(${name}_assets ${ARGN})
  file(GLOB probe_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tools/probe/*.cc")
  add_executable(${name} ${probe_sources})
  target_link_libraries(${name} PRIVATE quelmar_core ${name}_assets)
endfunction()
