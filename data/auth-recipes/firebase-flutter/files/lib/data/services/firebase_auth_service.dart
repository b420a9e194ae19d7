import 'package:firebase_auth/firebase_auth.dart' as fb;

import '../../domain/models/account.dart';
import 'auth_service.dart';

/// AuthService over Firebase Authentication.
class FirebaseAuthService implements AuthService {
  FirebaseAuthService([fb.FirebaseAuth? auth]) : _auth = auth ?? fb.FirebaseAuth.instance;

  final fb.FirebaseAuth _auth;

  Account? _account(fb.User? u) =>
      u == null ? null : Account(id: u.uid, email: u.email, displayName: u.displayName);

  @override
  Stream<Account?> get accountChanges => _auth.authStateChanges().map(_account);

  @override
  Future<Account> signInWithEmail(String email, String password) async =>
      _account((await _auth.signInWithEmailAndPassword(email: email, password: password)).user)!;

  @override
  Future<Account> signUpWithEmail(String email, String password) async =>
      _account((await _auth.createUserWithEmailAndPassword(email: email, password: password)).user)!;

  @override
  Future<void> sendPasswordReset(String email) => _auth.sendPasswordResetEmail(email: email);

  @override
  Future<Account> signInWithGoogle() async =>
      _account((await _auth.signInWithProvider(fb.GoogleAuthProvider())).user)!;

  @override
  Future<void> signOut() => _auth.signOut();
}
