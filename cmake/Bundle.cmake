# The runnable bundle tree. A built tree runs without installing, and an install keeps the same
# relative layout, so the programs find their sidecars from their own path:
#   macOS:  <App>.app/Contents/MacOS/varnix   ->  <App>.app/Contents/Resources/{orvald,clash,...}
#   Linux:  <prefix>/bin/varnix               ->  <prefix>/lib/nuvrel-network/{orvald,clash}
#                                                 <prefix>/share/nuvrel-network/<data files>
set(VARNIX_BUNDLE_DIR ${CMAKE_BINARY_DIR}/bundle)
set(VARNIX_BUNDLE_BIN_DIR ${VARNIX_BUNDLE_DIR}/bin)
set(VARNIX_BUNDLE_SIDECAR_DIR ${VARNIX_BUNDLE_DIR}/lib/nuvrel-network)
set(VARNIX_BUNDLE_DATA_DIR ${VARNIX_BUNDLE_DIR}/share/nuvrel-network)

# Release packages ship stripped programs. They are stripped right after linking, before the
# daemon's trust list pins their bytes; the debug information is kept in debug/<program>.debug
# (linked by name and CRC) for reading crash stacks against the release.
option(VARNIX_SPLIT_DEBUG "Strip the programs, keeping their debug information in debug/" OFF)

# Places an executable of the product in the bundle: KIND is "app" (bin/) or "sidecar".
function(varnix_bundle_executable target kind)
  if(kind STREQUAL "app")
    set(dir ${VARNIX_BUNDLE_BIN_DIR})
    set(install_dir bin)
  else()
    set(dir ${VARNIX_BUNDLE_SIDECAR_DIR})
    set(install_dir lib/nuvrel-network)
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})
  if(VARNIX_SPLIT_DEBUG)
    set(debug_file ${CMAKE_BINARY_DIR}/debug/${target}.debug)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debug
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
      COMMAND ${CMAKE_OBJCOPY} --strip-debug --strip-unneeded --remove-section=.comment
              --add-gnu-debuglink=${debug_file}
              $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${install_dir})
endfunction()
