# The engine against the independent Python reference (tools/reference), bit for bit.
foreach(fx tiny tiny_bias)
  add_test(NAME engine_reference_${fx}
    COMMAND "${QUELMAR_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/e2e/engine_reference_test.py"
            $<TARGET_FILE:quelmar_probe_${fx}> "${QUELMAR_FIXTURES}/${fx}")
endforeach()
# Its exp and tanh against their numpy port, on the doubles themselves: the float32 logits hide
# most last-bit differences.
add_test(NAME exp_tanh_reference
  COMMAND "${QUELMAR_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/e2e/exp_tanh_reference_test.py"
          $<TARGET_FILE:quelmar_probe_tiny>)
