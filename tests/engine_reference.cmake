# The engine against the independent Python reference (tools/reference), bit for bit.
foreach(fx tiny tiny_bias)
  add_test(NAME engine_reference_${fx}
    COMMAND "${QUELMAR_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/e2e/engine_reference_test.py"
            $<TARGET_FILE:quelmar_probe_${fx}> "${QUELMAR_FIXTURES}/${fx}")
endforeach()
