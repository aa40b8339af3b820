# Code that ends up in the plug-in is compiled with hidden symbols: the
# library exports only its entry, and none of its calls can be bound to a
# same-named function of the process that loads it.
function(tmd_hidden_symbols target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()
