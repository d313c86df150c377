// The training parameters of VarCal (the option names), copied whole by every mixture the algo trains.
#pragma once

struct VarCalParam {
    double shrinkage = 1.0;
    double dirichlet = 0.001;
    double prior_counts = 20.0;
    double max_mq = 0.0;
    int max_gaussians = -1;  // resolved by the algo: 8, or 4 for INDEL
    int max_neg_gaussians = 2;
    int kmeans_iter = 100;
    int max_iter = 150;
    int min_iter = 2;
    int min_training_variants = 1000;
    int iter_for_marginal = 20;
    int iter_for_marginal_mode = 0;
    double std_thresh = 10.0;
    double prob_tol = 0.002;
    double min_accept_lod = -2000.0;
    double bad_lod_thresh = -5.0;
    int consistent = 0;
    int partsize = 131072;
    int debug = 0;
};
