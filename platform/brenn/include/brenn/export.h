/*
 * Gives marked symbols default visibility when BRENN_BUILDING is defined, otherwise nothing.
 */
#ifndef BRENN_EXPORT_H
#define BRENN_EXPORT_H
#if defined(BRENN_BUILDING)
#define BRENN_EXPORT __attribute__((visibility("default")))
#else
#define BRENN_EXPORT
#endif
#endif  // BRENN_EXPORT_H
