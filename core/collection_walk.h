#pragma once

#include <jni.h>

#include <cstddef>
#include <functional>

// Called once per element of a collection, with the element (never null) and its position.
// It must delete every local reference it creates and must not keep `element`, which the walk
// deletes before it asks for the next one. Returns false, with a Java exception pending, to stop
// the walk.
using element_operation = std::function<bool(jobject element, std::size_t index)>;

// Reads the elements of a java.lang.Iterable (any object with an iterator() method) through JNI:
// iterator(), then hasNext() and next() until hasNext() answers false. The number of live local
// references stays the same however many elements there are.
//
// Returns true once every element has been visited. Returns false with a Java exception pending
// when the walk stops early: the collection is null, has no iterator(), or iterator() gives null
// (a new NullPointerException or IllegalArgumentException whose message names `what`, such as
// "classes"); an element is null (NullPointerException naming its position); iterator(),
// hasNext() or next() threw (that exception, for example a ConcurrentModificationException from a
// collection changed during the walk); or `visit` returned false (its exception). No JNI call is
// made with an exception pending, and every local reference of the walk is deleted on every path.
bool walkCollection(JNIEnv* jni, jobject collection, const char* what, const element_operation& visit);
