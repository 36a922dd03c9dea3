# The calibration note is a message of its own class; tests whose subject it is not muffle it,
# so that the suite's output shows only what matters.
muffle_calibration <- function(expr) {
  withCallingHandlers(expr, quorvin_calibration = function(m) invokeRestart("muffleMessage"))
}
