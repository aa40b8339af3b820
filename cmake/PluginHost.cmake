# A process that loads kestrel_tmd.so plays the collector: it carries the
# framework's device classes (the stand-in runtime) and exports them, and it
# links jsoncpp and yaml-cpp itself, so that dlopen(RTLD_NOW) of the plug-in
# resolves every symbol from the process.
function(tmd_plugin_host target)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  target_link_options(${target} PRIVATE "LINKER:--no-as-needed")
  target_link_libraries(${target} PRIVATE tmd_host_runtime
    PkgConfig::JSONCPP PkgConfig::YAMLCPP ${CMAKE_DL_LIBS})
  add_dependencies(${target} kestrel_tmd)
  target_compile_definitions(${target} PRIVATE
    TMD_PLUGIN_PATH="$<TARGET_FILE:kestrel_tmd>")
  if(TARGET tmd_sanitizer_options)
    target_link_libraries(${target} PRIVATE tmd_sanitizer_options)
  endif()
endfunction()
