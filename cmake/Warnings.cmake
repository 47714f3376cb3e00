# Warnings for the project's own targets. Call p2p_warnings(<target>) on every
# target built from our sources; third-party code never gets these flags.
function(p2p_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(P2P_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
