# progressr's convention: a package only signals progress, and the user decides where it is
# shown, with progressr::with_progress() around a call or with global handlers. Inside such a
# context quorvin() signals without a bar of its own; outside one its `progress` argument
# decides.

# TRUE when progress signalled now would reach the user's handlers.
progress_context <- function() {
  if (!isNamespaceLoaded("progressr")) {
    return(FALSE)
  }
  global <- tryCatch(progressr::handlers(global = NA), error = function(e) FALSE)
  if (isTRUE(global)) {
    return(TRUE)
  }
  with_progress <- progressr::with_progress
  for (k in rev(seq_len(sys.nframe()))) {
    if (identical(sys.function(k), with_progress)) {
      return(TRUE)
    }
  }
  FALSE
}
