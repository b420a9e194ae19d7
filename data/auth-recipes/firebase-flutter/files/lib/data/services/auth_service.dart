import '../../domain/models/account.dart';

/// What the screens need of a sign-in provider.
abstract class AuthService {
  Stream<Account?> get accountChanges;
  Future<Account> signInWithEmail(String email, String password);
  Future<Account> signUpWithEmail(String email, String password);
  Future<void> sendPasswordReset(String email);
  Future<Account> signInWithGoogle();
  Future<void> signOut();
}
