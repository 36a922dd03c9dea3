# The pipeline of quorvin(), and the objects its steps hand on.
#
# quorvin() reads its arguments (a formula, a SummarizedExperiment, a gene-set collection) and
# then runs four named steps, each of which returns one object described here:
#
#   1. check_options()    the call's options, checked        "quorvin_options"   R/quorvin.R
#   2. prepare_data()     the data as the routines read them "quorvin_prepared"  R/prepare.R
#   3. run_sets()         what was run on them               "quorvin_run"       this file
#        observe_sets(), flag_saturated()  the observed statistics  R/quorvin.R, R/saturation.R
#        replicate_sets()                  the replicates           R/replicates.R, R/tasks.R
#        set_pvalues()                     the p-value columns      R/pvalues.R, R/spa.R
#        calibrate_sets()                  the calibration notes    R/calibration-notes.R
#   4. assemble_result()  what the user gets                 class "quorvin"     R/quorvin.R
#
# quorvin_summaries() runs steps 1 and 2 through quorvin() itself (see summaries_request in
# R/summaries.R), which then returns list(data = <quorvin_prepared>, opts = <quorvin_options>),
# and writes the summaries from those two objects in place of steps 3 and 4.
#
# Each object is made once, by its step, through new_options(), new_prepared() or new_run(),
# which check that it holds exactly the fields listed below, each of the type and length given
# there. A step that leaves a field out, adds one that is not listed or gives one the wrong type
# or length stops with an error of class "quorvin_internal_error", instead of handing its
# readers something they do not expect. The readers take plain lists as well (the tests hand
# them partial ones): the checks sit at the writers only. A field added to a step is added to
# its table here, with its check, its meaning and its readers.
#
# The result's columns and attributes are the package's contract with its users, documented
# under Value in ?quorvin; assemble_result() writes them and R/methods.R reads them.
#
# In the tables, n is the number of observations analysed (length(data$y)), K the number of
# sets (length(data$sets)) and B the number of replicates of the call (opts$B).

# ---- checks of a field -------------------------------------------------------------------------
#
# Each check is a function(value, extent), where `extent` holds n, K and B (and, for the run,
# `adaptive` and `shared`, the replicates that all sets of an adaptive run share).

is_string_of <- function(choices = NULL, null_allowed = FALSE) {
  function(x, extent) {
    (null_allowed && is.null(x)) ||
      is.character(x) && length(x) == 1L && !is.na(x) && (is.null(choices) || x %in% choices)
  }
}

is_flag <- function(missing_allowed = FALSE) {
  function(x, extent) is.logical(x) && length(x) == 1L && (missing_allowed || !is.na(x))
}

is_whole <- function(null_allowed = FALSE) {
  function(x, extent) {
    (null_allowed && is.null(x)) || is.integer(x) && length(x) == 1L && !is.na(x)
  }
}

# A vector of `type` ("double", "integer", "logical", "character" or "list") of length
# `along` ("n", "K", or NULL for any length), or NULL when `null_allowed`.
is_vector_of <- function(type, along = NULL, null_allowed = FALSE) {
  function(x, extent) {
    if (is.null(x)) {
      return(null_allowed)
    }
    typed <- switch(type, list = is.list(x) && !is.data.frame(x), typeof(x) == type)
    typed && is.null(dim(x)) && (is.null(along) || length(x) == extent[[along]])
  }
}

# ---- options: "quorvin_options" ---------------------------------------------------------------
#
# Written by check_options() from the arguments of quorvin() (quorvin_summaries() fixes
# `variance` to "model" and `resampling` to "none"). assemble_result() records most of them in
# the result's attributes; the readers named below are the others.
option_fields <- list(
  # The working model. Read by nearly every step: prepare_data(), observe_sets(),
  # native_arguments(), saturation_limit(), set_pvalues(), calibrate_sets(), summaries_write().
  model = is_string_of(c("gaussian", "binomial", "cox")),
  # The variance of the score ("asymptotic" is binomial's other name for "model"). Read by
  # prepare_data() (the null fit), observe_sets(), native_arguments(), saturation_limit(),
  # calibrate_sets().
  variance = is_string_of(c("empirical", "asymptotic", "model")),
  # How replicates are drawn. Read by prepare_data() (check_resampling()), native_arguments(),
  # calibrate_sets().
  resampling = is_string_of(c("none", "permutation", "monte carlo", "bootstrap")),
  # What to do with a missing marker value. Read by prepare_data() (check_marker_values()).
  impute = is_string_of(c("none", "mean")),
  # The number of replicates (the maximum, when adaptive); 0 without resampling. Read by
  # replicate_sets(), adaptive_replicates(), run_task_grid(), set_pvalues().
  B = is_whole(),
  # The relative cut-off of the rank rule (see Tolerance in ?quorvin). Read by observe_sets(),
  # native_arguments(), set_pvalues() (spa), summaries_write().
  tolerance = function(x, extent) is.double(x) && length(x) == 1L && !is.na(x),
  # Whether d0..d4 are computed. Read by observe_sets().
  diagnostics = is_flag(),
  # The p.adjust() method of p_adjusted. Read by set_pvalues().
  adjust = is_string_of(stats::p.adjust.methods),
  # Whether the linear design gets an intercept. Read by prepare_data(), summaries_header().
  intercept = is_flag(),
  # Native threads. Read by prepare_data(), observe_sets(), replicate_sets(),
  # replicate_source(), run_task_groups().
  threads = is_whole(),
  # Whether the replicates run through future (never without replicates). Read by
  # replicate_sets(), replicate_source(), run_task_grid(), run_task_groups().
  parallel = is_flag(),
  # Replicates per task of a parallel or checkpointed run. Read by replicate_source(),
  # run_task_grid().
  chunk_size = is_whole(),
  # FALSE (no progress), NA (signals only) or TRUE (a bar of its own), see progress_mode().
  # Read by replicate_sets(), adaptive_replicates(), run_task_groups().
  progress = is_flag(missing_allowed = TRUE),
  # Whether the result keeps the replicate matrix. Read by assemble_result().
  keep_replicates = is_flag(),
  # The sizes of the sets that are computed. Read by prepare_data().
  min_size = is_whole(),
  max_size = function(x, extent) is.double(x) && length(x) == 1L && !is.na(x),
  # Sets per task of a parallel or checkpointed run, NULL for all. Read by run_task_grid().
  set_chunk_size = is_whole(null_allowed = TRUE),
  # The checkpoint directory (path expanded), NULL without one or without replicates. Read by
  # replicate_sets(), run_task_grid().
  checkpoint = is_string_of(null_allowed = TRUE),
  # Adaptive resampling (never without replicates) and its rule, see check_sequential(). Read
  # by replicate_sets(), adaptive_replicates(), set_pvalues().
  adaptive = is_flag(),
  exceedances = is_whole(),
  min_replicates = is_whole(),
  # The mid-p (never without replicates) and the saddlepoint p-values. Read by set_pvalues(),
  # calibrate_sets(), run_sets() (spa).
  midp = is_flag(),
  spa = is_flag(),
  # The Cox method for tied event times (given under every model; used under "cox"). Read by
  # prepare_data().
  ties = is_string_of(c("efron", "breslow")),
  # "omit" or "fail", see check_na_action(). Read by prepare_data().
  na_action = is_string_of(c("omit", "fail"))
)

new_options <- function(opts) {
  check_fields(structure(opts, class = "quorvin_options"), option_fields, "options",
               list(n = NA_integer_, K = NA_integer_, B = opts$B))
}

# ---- prepared data: "quorvin_prepared" --------------------------------------------------------
#
# Written by prepare_data() from the inputs and the options, on the observations kept (missing
# values dropped, `subset` and weights of 0 left out, samples matched). Read by the steps of
# run_sets(), assemble_result() and summaries_write(); native_arguments() (R/replicates.R)
# turns them into what the native replicate routines take, which the task runs
# (R/tasks.R, R/checkpoint.R) read in their turn.
prepared_fields <- list(
  # The outcome: times (cox), 0 and 1 (binomial) or values (gaussian, brought into range by
  # in_range()). Read by observe_sets(), native_arguments(), empty_reason(),
  # saturation_limit(), spa_null(), residual_skewness(), calibrate_sets(), summaries_null(),
  # summaries_header() and assemble_result() (n).
  y = is_vector_of("double", "n"),
  # The event status, 0 or 1, under cox; all 1 under the other models. Read by observe_sets(),
  # native_arguments(), empty_reason(), saturation_limit(), spa_null(), calibrate_sets(),
  # summaries_header() and assemble_result() (events).
  status = is_vector_of("double", "n"),
  # The markers as the native routines read them: a numeric or integer matrix, or a marker
  # list (see marker_source() and with_native(): the rows kept, the imputed fill, the scale
  # factors, or a backing file). Read by observe_sets(), native_arguments(), spa_pvalues(),
  # calibrate_sets() (when `carriers` is NULL) and summaries_write().
  G = function(x, extent) {
    (is.list(x) || is.matrix(x) && (is.double(x) || is.integer(x))) &&
      identical(as.double(native_rows(x)), as.double(extent$n))
  },
  # The design of the plain routines: n rows of covariates (intercept included) under
  # gaussian, n x 0 for gaussian without intercept, 0 x 0 where the routines need none.
  # Read by observe_sets(), native_arguments(), saturation_limit(), spa_null(),
  # residual_skewness().
  X = function(x, extent) is.matrix(x) && is.double(x) && nrow(x) %in% c(0, extent$n),
  # The columns of G that each set tests, named by set: integer(0) for a set that is not
  # computed (no column found, outside min_size..max_size, nothing informative left).
  # run_sets() empties, in its own copy, the sets that observe_sets() could not compute. Read
  # by observe_sets(), replicate_sets() (and adaptive_replicates(), replicate_source()),
  # flag_saturated(), spa_pvalues(), calibrate_sets(), summaries_write(), assemble_result().
  sets = function(x, extent) {
    is.list(x) && !is.null(names(x)) && length(x) == extent$K &&
      (length(x) == 0L || is.integer(unlist(x, use.names = FALSE)) ||
         all(lengths(x) == 0L))
  },
  # The columns each set matches, and the share of its members found. Read by
  # assemble_result().
  size = is_vector_of("integer", "K"),
  coverage = is_vector_of("double", "K"),
  # The number of marker columns given. Read by assemble_result().
  p = function(x, extent) is.numeric(x) && length(x) == 1L,
  # Whether covariates are adjusted for. Read by empty_reason(), calibrate_sets().
  adjusted = is_flag(),
  # Observations dropped for missing values. Read by assemble_result().
  dropped = function(x, extent) is.numeric(x) && length(x) == 1L && !is.na(x),
  # Each set's columns before the uninformative ones are left out (as `sets` otherwise). Read
  # by summaries_write().
  members = is_vector_of("list", "K"),
  # The column names of G, or NULL. Read by summaries_write().
  marker_names = is_vector_of("character", null_allowed = TRUE),
  # The null model fitted to covariates, strata or weights, list(kind = "linear" or "cox",
  # pieces), or NULL when the plain routines serve the call (see fit_null()); with a kinship
  # the mixed-model null, kind "mixed" (see mixed_null()). Read by
  # observe_sets(), native_arguments(), empty_reason(), saturation_limit(), spa_null(),
  # stratified(), summaries_null(), assemble_result().
  null = function(x, extent) {
    is.null(x) || is.list(x) && is_string_of(c("linear", "cox", "mixed"))(x$kind, extent) &&
      is.list(x$pieces)
  },
  # Per-column facts of the used columns ("quorvin_carriers", see check_marker_values()), or
  # NULL (imputed columns, or no column used). Read by calibrate_sets(), summaries_write().
  carriers = function(x, extent) is.null(x) || inherits(x, "quorvin_carriers"),
  # Sets whose columns all carry no information: W = 0, rank 0. Read by observe_sets().
  uninformative = is_vector_of("logical", "K"),
  # By set, the columns left out as uninformative. Read by observe_sets().
  column_notes = is_vector_of("character"),
  # The prior weights on the observations kept, NULL when there are none or all are 1. Read
  # by run_sets() (spa), summaries_null(), summaries_header(), assemble_result(); the null fit
  # carries them to the routines.
  weights = is_vector_of("double", "n", null_allowed = TRUE),
  # The Cox method for tied times, NULL under the other models. Read by assemble_result().
  ties = is_string_of(c("efron", "breslow"), null_allowed = TRUE),
  # The design columns adjusted for, without the intercept, or NULL. Read by
  # assemble_result(), summaries_header().
  covariate_names = is_vector_of("character", null_allowed = TRUE)
)

new_prepared <- function(data) {
  check_fields(structure(data, class = "quorvin_prepared"), prepared_fields, "prepared data",
               list(n = length(data$y), K = length(data$sets), B = NA_integer_))
}

# ---- what was run: "quorvin_run" --------------------------------------------------------------
#
# Written by run_sets(), one field per step. Read by assemble_result().
run_fields <- list(
  # The observed statistics, see observed_fields.
  observed = function(x, extent) is.list(x),
  # The replicates, see replicated_fields.
  replicated = function(x, extent) is.list(x),
  # The p-value columns of the result, in their order (see set_pvalues()): each of length K.
  pvalues = function(x, extent) {
    is.list(x) && all(c("p_value", "p_adjusted") %in% names(x)) &&
      all(lengths(x) == extent$K)
  },
  # The calibration notes that apply (see calibration_notes()), given once as a message; the
  # sets each covers are in attr(, "covers").
  calibration = is_vector_of("character")
)

# Written by observe_sets(), with `saturated` (and the saturated sets taken out of `tested`)
# by flag_saturated().
observed_fields <- list(
  # W and rank of every set, NA where a set has no column to test. W is read by set_pvalues(),
  # adaptive_replicates(), assemble_result(); rank by set_pvalues(), spa_pvalues(),
  # flag_saturated(), calibrate_sets(), assemble_result().
  W = is_vector_of("double", "K"),
  rank = is_vector_of("integer", "K"),
  # d0..d4 when opts$diagnostics, otherwise NULL. Read by assemble_result().
  diagnostics = is_vector_of("list", null_allowed = TRUE),
  # Sets with a column that the native routines computed. No step reads it.
  testable = is_vector_of("logical", "K"),
  # Sets that could not be computed (a note says why). Read by run_sets().
  failed = is_vector_of("logical", "K"),
  # By set name, why a set has no test or which columns it left out. Read by
  # assemble_result().
  notes = is_vector_of("character"),
  # Sets that get p-values: rank above 0, a finite W, not saturated. Read by flag_saturated(),
  # set_pvalues(), adaptive_replicates(), spa_pvalues(), calibrate_sets(), assemble_result().
  tested = is_vector_of("logical", "K"),
  # Sets whose rank reaches the saturation limit. Read by assemble_result().
  saturated = is_vector_of("logical", "K")
)

# Written by replicate_sets() (adaptive_replicates() in an adaptive run).
replicated_fields <- list(
  # .Random.seed before the replicates, NULL without resampling. Read by assemble_result().
  seed = is_vector_of("integer", null_allowed = TRUE),
  # The K x B replicates (K x min_replicates, the shared ones, in an adaptive run), rows named
  # by set, NA rows for sets not computed; NULL without resampling. Read by set_pvalues(),
  # assemble_result().
  matrix = function(x, extent) {
    if (extent$B == 0L) {
      return(is.null(x))
    }
    is.matrix(x) && is.double(x) && nrow(x) == extent$K &&
      ncol(x) == (if (extent$adaptive) extent$shared else extent$B)
  },
  # With a checkpoint, c(held, tasks): the task files its directory holds and the tasks of the
  # run (see checkpoint_summary()); NULL otherwise. Read by assemble_result().
  checkpoint = function(x, extent) {
    is.null(x) || (is.numeric(x) && identical(names(x), c("held", "tasks")))
  }
)

# In an adaptive run, with the fields above (see adaptive_replicates()). Read by set_pvalues()
# and assemble_result() (rounds).
adaptive_fields <- list(
  # Per set the replicates used (L), the counts among them above W and tied with it, and
  # whether the rule stopped it; NA for sets not tested.
  used = is_vector_of("integer", "K"),
  strict = is_vector_of("double", "K"),
  ties = is_vector_of("double", "K"),
  stopped = is_vector_of("logical", "K"),
  # The number of rounds run.
  rounds = is_whole()
)

new_run <- function(run, data, opts) {
  adaptive <- opts$B > 0L && isTRUE(opts$adaptive)
  extent <- list(n = length(data$y), K = length(data$sets), B = opts$B, adaptive = adaptive,
                 shared = opts$min_replicates)
  run <- check_fields(structure(run, class = "quorvin_run"), run_fields, "run", extent)
  check_fields(run$observed, observed_fields, "observed statistics", extent)
  check_fields(run$replicated, c(replicated_fields, if (adaptive) adaptive_fields),
               "replicates", extent)
  run
}

# `x` when it holds exactly the fields of `rules`, each passing its check; otherwise an error
# naming them. The fields are compared by name: a NULL field is present (list(a = NULL)).
check_fields <- function(x, rules, what, extent) {
  absent <- setdiff(names(rules), names(x))
  unknown <- setdiff(names(x), names(rules))
  failing <- names(rules)[!vapply(names(rules), function(field) {
    field %in% absent || isTRUE(rules[[field]](x[[field]], extent))
  }, logical(1))]
  problems <- c(
    if (length(absent) > 0L) paste("lack", enumerate(absent, max = 10L)),
    if (length(unknown) > 0L) paste("hold undocumented", enumerate(unknown, max = 10L)),
    if (length(failing) > 0L) paste("have an ill-formed", enumerate(failing, max = 10L))
  )
  if (length(problems) > 0L) {
    text <- paste0("Quorvin internal error: the ", what, " ",
                   paste(problems, collapse = " and "), " (see R/pipeline.R). Please report ",
                   "this with the call that caused it.")
    stop(structure(class = c("quorvin_internal_error", "error", "condition"),
                   list(message = text, call = NULL)))
  }
  x
}

# ---- step 3 ------------------------------------------------------------------------------------

# What was run on the prepared data: the observed statistics of every set, their replicates,
# the p-value columns and the calibration notes (given once, as a message).
run_sets <- function(data, opts) {
  if (opts$spa && !is.null(data$weights)) {
    stop_arg("`spa` = TRUE is not available with `weights`: the saddlepoint approximation ",
             "draws unweighted residuals.")
  }
  observed <- flag_saturated(observe_sets(data, opts), data, opts)
  # A set that could not be computed has no replicates either.
  data$sets[observed$failed] <- list(integer(0))
  replicated <- replicate_sets(data, opts, observed)
  pvalues <- set_pvalues(observed, replicated, opts, data)
  calibration <- calibrate_sets(data, opts, observed)
  new_run(list(observed = observed, replicated = replicated, pvalues = pvalues,
               calibration = calibration), data, opts)
}

# The calibration notes of the tested sets for data like these (see note_calibration()). The
# internal option quorvin.calibration_notes = FALSE leaves them out, so that bench/ can time a
# call beside its twin without them.
calibrate_sets <- function(data, opts, observed) {
  if (isFALSE(getOption("quorvin.calibration_notes"))) {
    return(structure(character(0), covers = list()))
  }
  # The rules were measured on independent samples: none is claimed under a mixed null.
  if (identical(data$null$kind, "mixed")) {
    return(structure(character(0), covers = list()))
  }
  note_calibration(opts$model, opts$variance, opts$resampling, data$y, data$status,
                   if (is.null(data$carriers)) data$G else data$carriers,
                   data$sets[observed$tested], observed$rank[observed$tested],
                   data$adjusted, stratified(data), midp = opts$midp, spa = opts$spa,
                   skewness = residual_skewness(data, opts$model), weights = data$weights)
}
